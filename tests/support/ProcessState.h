// What the kernel knows about this test process: its threads, its memory, and the receive queue
// of a UDP socket. For state that offers nothing to wait on; poll it with WaitFor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

namespace Orva::Ipc::TestSupport {

// The number of threads of this process, from /proc/self/task. A joined thread may stay listed
// for a moment after the join returns, so compare with WaitFor.
std::size_t ThreadCount();

// True when thread `tid` of this process sleeps in the kernel, as one blocked on a lock, in a
// join or in a queue's wait does.
bool IsSleeping(pid_t tid);

// True when every thread of this process whose system name is `name` sleeps in the kernel; false
// when there is none.
bool ThreadsNamedAreAsleep(std::string const& name);

// The resident memory of this process in bytes, VmRSS of /proc/self/status; 0 when unreadable.
std::size_t ResidentBytes();

// Bytes queued for reading on the IPv4 UDP socket bound to 127.0.0.1:`port` in this process's
// network namespace, from /proc/self/net/udp; 0 when no such socket exists.
std::size_t QueuedBytes(std::uint16_t port);

// A counter of the UDP statistics of this network namespace, from /proc/self/net/snmp, such as
// "NoPorts" (datagrams that found no socket) or "RcvbufErrors" (datagrams dropped because a
// receive buffer was full); 0 when the counter does not exist.
std::uint64_t UdpCounter(std::string const& name);

}  // namespace Orva::Ipc::TestSupport
