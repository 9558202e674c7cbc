// System calls per request: a counter of the system calls that the threads of this process make,
// the servers' threads left out, so that each path's figure counts only its own side.
#pragma once

#include <vector>

namespace Orva::Ipc::Bench {

// Leaves the calling thread out of every SyscallCount made afterwards: the echo server's and the
// plain answerer's threads, which stand for the device's server.
void ExcludeThisThreadFromSyscallCount();

// Counts, from its construction, the system calls entered by every thread of the process alive at
// that moment and not excluded: all of them, and futex apart, since the goals count what a request
// costs besides its hand-over. Uses the kernel's tracepoints through perf_event_open; where the
// system refuses them (no permission, no tracefs) Available() is false and every count is 0.
// Reading costs system calls of its own, which Read leaves out.
class SyscallCount
{
public:
    SyscallCount();
    ~SyscallCount();
    SyscallCount(SyscallCount const&) = delete;
    SyscallCount& operator=(SyscallCount const&) = delete;

    struct Counts
    {
        double all = 0;  // besides futex
        double futex = 0;
    };

    bool Available() const { return available; }
    // The calls counted since construction, less those of earlier reads.
    Counts Read();
    // The calls `run` makes, divided by `requests`: each path's figure per request.
    template <typename Run>
    Counts PerRequest(double requests, Run&& run)
    {
        Counts const before = Read();
        run();
        Counts const after = Read();
        return {(after.all - before.all) / requests, (after.futex - before.futex) / requests};
    }

private:
    Counts Raw() const;

    std::vector<int> allCounters;
    std::vector<int> futexCounters;
    Counts readCost;  // the calls one Read itself costs
    Counts spent;     // by the reads so far
    bool available = false;
};

}  // namespace Orva::Ipc::Bench
