// How large the load tests run: counts multiplied by ORVA_IPC_LOAD_SCALE, and a time budget that
// ends every load loop by itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <string>

namespace Orva::Ipc::TestSupport {

// ORVA_IPC_LOAD_SCALE from the environment (CTest sets it from the CMake option of that name);
// 1 when unset or not a positive number.
inline int LoadScale()
{
    char const* text = std::getenv("ORVA_IPC_LOAD_SCALE");
    if (text == nullptr)
        return 1;
    int const scale = std::atoi(text);
    return scale > 0 ? scale : 1;
}

// `count` at the configured scale.
inline std::size_t Scaled(std::size_t count)
{
    return count * static_cast<std::size_t>(LoadScale());
}

// A deadline for a load loop, so that a test that has gone wrong stops by itself and reports it
// instead of running into CTest's time-out.
class Budget
{
public:
    explicit Budget(std::chrono::milliseconds limit)
        : limit(limit), start(std::chrono::steady_clock::now())
    {
    }

    bool Expired() const { return std::chrono::steady_clock::now() - start > limit; }
    std::chrono::milliseconds Limit() const { return limit; }

    std::chrono::milliseconds Elapsed() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    }

private:
    std::chrono::milliseconds limit;
    std::chrono::steady_clock::time_point start;
};

}  // namespace Orva::Ipc::TestSupport
