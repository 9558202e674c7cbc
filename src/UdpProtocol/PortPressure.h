// When the system's ephemeral ports are all taken or left lately, the requests of the process wait
// for a fresh one in arrival order, within their own reply wait, instead of failing at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace Orva::Ipc {

// The process's line for fresh ports. A port left by a request socket is refused to every other
// one for its window (ReplyRules::Retire), so a range of N ports allows about N answers per
// DuplicateWindow; past that rate no fresh port can be had until a window ends. A request that
// needs one then takes a place at the back of this line and tries again, every RetryInterval
// (ports come free only as windows end, so a sleep between tries costs nothing), only once it is
// at the front: the synchronous and asynchronous requests of the process get ports in the order
// they asked, and a busy asynchronous pool cannot starve the synchronous requests. A request
// that needs no port (its socket has one) is not held up. Thread-safe; any thread.
class PortQueue
{
public:
    static constexpr std::chrono::milliseconds RetryInterval{20};

    // A place in the line, taken at construction at the back, given up at destruction or Leave.
    class Place
    {
    public:
        Place();
        ~Place();
        Place(Place const&) = delete;
        Place& operator=(Place const&) = delete;

        // Whether no request that asked before this one still waits.
        bool First() const;
        void Leave();

    private:
        std::uint64_t ticket;
        bool in = true;
    };

    // Whether some request of the process waits for a port: one that needs a port now queues
    // behind it rather than take the next free one first.
    static bool Waiting();

    // Blocks the calling thread in line until `take` (tried at the front, at most once per
    // RetryInterval, and at once when the line is empty) returns true, or until `deadline`;
    // true when it did. A thread ahead that leaves wakes the next at once.
    static bool AwaitPort(std::function<bool()> const& take,
                          std::chrono::steady_clock::time_point deadline);

    // The record that no fresh port could be had: the system's range, and the rate of answers
    // it allows. Kept within a few a second; it comes with every request that meets it.
    static void RecordRangeUsedUp();
};

}  // namespace Orva::Ipc
