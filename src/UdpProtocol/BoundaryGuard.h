// The catch-all at the top of every thread and completion of the library that records.
#pragma once

#include <exception>

namespace Orva::Ipc {

// Runs `step` and lets nothing it throws out, since an exception leaving a worker, an I/O
// completion or the event loop ends the whole process. A std::exception is passed to
// `record(exception.what())`, anything else to `record(nullptr)`; a record that fails in turn is
// dropped, and the thread goes on all the same.
template <typename Step, typename Record>
void GuardBoundary(Step&& step, Record&& record) noexcept
{
    try {
        step();
    } catch (std::exception const& exception) {
        try {
            record(exception.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            record(static_cast<char const*>(nullptr));
        } catch (...) {
        }
    }
}

}  // namespace Orva::Ipc
