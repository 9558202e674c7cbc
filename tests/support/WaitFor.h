// Bounded, event-driven waiting for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Orva::Ipc::TestSupport {

// Polls `predicate` until it holds or `limit` has passed; returns its last value. For state that
// offers nothing to wait on (another process, a socket). Prefer a Latch where a callback signals.
template <typename Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Counts signals from callbacks; a test waits, bounded, until enough have arrived.
class Latch
{
public:
    void Signal()
    {
        {
            std::lock_guard lock(mutex);
            ++count;
        }
        condition.notify_all();
    }

    bool WaitFor(int expected, std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        std::unique_lock lock(mutex);
        return condition.wait_for(lock, limit, [&] { return count >= expected; });
    }

    int Count() const
    {
        std::lock_guard lock(mutex);
        return count;
    }

private:
    mutable std::mutex mutex;
    std::condition_variable condition;
    int count = 0;
};

// Holds a callback until the test lets it go, or for at most `limit`, so that a test can act while
// the callback is known to be running.
class Hold
{
public:
    void Release()
    {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        condition.notify_all();
    }

    void Wait(std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        std::unique_lock lock(mutex);
        condition.wait_for(lock, limit, [this] { return released; });
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool released = false;
};

}  // namespace Orva::Ipc::TestSupport
