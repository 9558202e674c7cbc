// The system call counter of the benchmarks: one tracepoint counter per thread and kind.
#include "SyscallCount.h"

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>

#include "BenchSupport.h"

namespace Orva::Ipc::Bench {

namespace {

// Two kernel tracepoints are counted per thread, one for every system call and one for futex
// alone. The constructor looks up their ids, opens a counter pair for each thread not excluded by
// then, and measures what a reading costs. Read sums the counters through Raw and subtracts that
// cost; the destructor closes the descriptors.
std::mutex excludedMutex;
std::vector<int> excludedThreads;

// The id of tracepoint `event` ("raw_syscalls/sys_enter"), or -1.
long TracepointId(std::string const& event)
{
    for (char const* root : {"/sys/kernel/tracing/events/", "/sys/kernel/debug/tracing/events/"}) {
        std::ifstream file(std::string(root) + event + "/id");
        long id = -1;
        if (file >> id)
            return id;
    }
    return -1;
}

int OpenCounter(long tracepoint, int tid)
{
    // Zeroed fields matter: the counter runs from the moment it is opened, and a read yields a
    // single 64-bit value, as Sum expects.
    perf_event_attr attributes{};
    attributes.type = PERF_TYPE_TRACEPOINT;
    attributes.size = sizeof attributes;
    attributes.config = static_cast<std::uint64_t>(tracepoint);
    attributes.sample_period = 1;
    // Follows `tid` on whichever CPU it runs (-1), in no group (-1); a negative result means
    // failure.
    return static_cast<int>(::syscall(SYS_perf_event_open, &attributes, tid, -1, -1, 0));
}

double Sum(std::vector<int> const& counters)
{
    double total = 0;
    for (int fd : counters) {
        std::uint64_t value = 0;
        if (::read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value))
            total += static_cast<double>(value);
    }
    return total;
}

}  // namespace

void ExcludeThisThreadFromSyscallCount()
{
    std::lock_guard lock(excludedMutex);
    excludedThreads.push_back(static_cast<int>(::gettid()));
}

SyscallCount::SyscallCount()
{
    long const all = TracepointId("raw_syscalls/sys_enter");
    long const futex = TracepointId("syscalls/sys_enter_futex");
    if (all < 0 || futex < 0)
        return;
    std::vector<int> excluded;
    {
        std::lock_guard lock(excludedMutex);
        excluded = excludedThreads;
    }
    available = true;
    for (int tid : ThreadIds()) {
        if (std::find(excluded.begin(), excluded.end(), tid) != excluded.end())
            continue;
        int const allFd = OpenCounter(all, tid);
        int const futexFd = OpenCounter(futex, tid);
        // One failed open makes the whole count unavailable, yet descriptors that did open are
        // kept for the destructor to close.
        if (allFd < 0 || futexFd < 0)
            available = false;
        if (allFd >= 0)
            allCounters.push_back(allFd);
        if (futexFd >= 0)
            futexCounters.push_back(futexFd);
    }
    // Two reads back to back: the second sees what the first cost.
    Counts const first = Raw();
    Counts const second = Raw();
    readCost = {second.all - first.all, second.futex - first.futex};
    // `second` misses part of its own cost, so one more is added. If the readings are 2 and 4, the
    // cost is 2 and spent is 6: an idle Read then finds 6 and returns 0.
    spent = {second.all + readCost.all, second.futex + readCost.futex};
}

SyscallCount::~SyscallCount()
{
    for (int fd : allCounters)
        ::close(fd);
    for (int fd : futexCounters)
        ::close(fd);
}

SyscallCount::Counts SyscallCount::Raw() const
{
    Counts counts;
    counts.all = Sum(allCounters);
    counts.futex = Sum(futexCounters);
    // A futex call hits both tracepoints: 10 calls with 3 futex leave 7.
    counts.all -= counts.futex;
    return counts;
}

SyscallCount::Counts SyscallCount::Read()
{
    if (!available)
        return {};
    Counts const raw = Raw();
    Counts const counted{raw.all - spent.all, raw.futex - spent.futex};
    // Charges this reading to the next Read.
    spent.all += readCost.all;
    spent.futex += readCost.futex;
    return counted;
}

}  // namespace Orva::Ipc::Bench
