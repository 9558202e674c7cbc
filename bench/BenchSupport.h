// What the benchmarks share: the allocation count, the echo server that answers like the device
// server, the floors (plain socket code doing the least each path can cost), latency statistics,
// the table of figures with their floors and ratios, and per-thread processor time from /proc.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "WaitFor.h"

namespace Orva::Ipc::Bench {

// --- run mode --------------------------------------------------------------------------------------

// The short mode runs every benchmark with small counts: it shows that each figure is produced,
// not how fast.
bool ShortMode();
void SetShortMode(bool enabled);
// `full` in the normal mode, `small` in the short mode.
template <typename T>
T Scaled(T full, T small)
{
    return ShortMode() ? small : full;
}

// --- allocations -----------------------------------------------------------------------------------

// The benchmark binary replaces the global allocation functions and counts every allocation made
// by a thread that has not excluded itself: the library's threads and the benchmark's own
// caller thread count, the echo server, the floors and the event senders do not.
void ExcludeThisThreadFromAllocationCount();
long CountedAllocations();

// --- sockets ---------------------------------------------------------------------------------------

// A UDP socket bound to 127.0.0.1:`port` (0: a port the system picks). Throws std::system_error.
int LoopbackSocket(std::uint16_t port, bool reusePort = false);
void ConnectToLoopback(int fd, std::uint16_t port);
std::uint16_t LocalPort(int fd);
// Bounds every blocking receive on `fd`, so that a lost datagram cannot hang a benchmark.
void SetReceiveTimeout(int fd, std::chrono::milliseconds limit);

// --- the server ------------------------------------------------------------------------------------

// Answers requests on 127.0.0.1:`port` as the device server does: a "get" with n keys gets "OK"
// CR LF and n values each followed by CR LF, every other request "OK". `threads` sockets share the
// port, each served by its own thread, so that the server is not what limits many clients.
class EchoServer
{
public:
    explicit EchoServer(unsigned threads, std::uint16_t port = 1901);
    ~EchoServer();
    EchoServer(EchoServer const&) = delete;
    EchoServer& operator=(EchoServer const&) = delete;

    // The value every key gets.
    static constexpr std::string_view Value = "192.168.1.17";

private:
    void Serve(int fd);

    std::vector<int> sockets;
    std::vector<std::thread> threads;
};

// Answers every datagram on its own socket with "OK" from one thread: the plain peer of the event
// path's floor.
class PlainAnswerer
{
public:
    PlainAnswerer();
    ~PlainAnswerer();
    PlainAnswerer(PlainAnswerer const&) = delete;
    PlainAnswerer& operator=(PlainAnswerer const&) = delete;

    std::uint16_t Port() const { return port; }

private:
    int fd;
    std::uint16_t port;
    std::thread thread;
};

// --- floors ----------------------------------------------------------------------------------------

// One thread: send the request, block in receive until the reply is there.
class BlockingFloor
{
public:
    explicit BlockingFloor(std::uint16_t serverPort);
    ~BlockingFloor();
    BlockingFloor(BlockingFloor const&) = delete;
    BlockingFloor& operator=(BlockingFloor const&) = delete;

    bool RoundTrip(std::string_view datagram);

private:
    int fd;
    char buffer[1000];
};

// Two threads, the shape of the library's request channel with nothing else: the caller sends and
// waits on a condition variable; an I/O thread waiting in epoll receives the reply and wakes it.
class HandOffFloor
{
public:
    explicit HandOffFloor(std::uint16_t serverPort);
    ~HandOffFloor();
    HandOffFloor(HandOffFloor const&) = delete;
    HandOffFloor& operator=(HandOffFloor const&) = delete;

    // Bounded by one second, as a lost reply must not hang the run.
    bool RoundTrip(std::string_view datagram);

private:
    void Run();

    int fd;
    int epoll;
    int stopEvent;
    std::mutex mutex;
    std::condition_variable replied;
    std::size_t replyBytes = 0;
    char buffer[1000];
    std::thread thread;
};

// --- statistics ------------------------------------------------------------------------------------

// Latency samples in microseconds, kept in storage reserved up front so that recording them
// allocates nothing while allocations are being counted.
class Latencies
{
public:
    explicit Latencies(std::size_t capacity = 0) { samples.reserve(capacity); }
    void Reserve(std::size_t capacity) { samples.reserve(capacity); }
    // Drops the sample once the reserved room is full, rather than allocate.
    void Add(double microseconds)
    {
        if (samples.size() < samples.capacity())
            samples.push_back(microseconds);
    }
    void Append(Latencies const& other);
    std::size_t Count() const { return samples.size(); }
    double Median() const { return Quantile(0.5); }
    double P99() const { return Quantile(0.99); }
    double Quantile(double q) const;

private:
    std::vector<double> samples;
};

// Times one call in microseconds.
template <typename Call>
double TimeMicroseconds(Call&& call)
{
    auto const begin = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
        .count();
}

// --- figures ---------------------------------------------------------------------------------------

struct Goal
{
    enum class Kind
    {
        None,
        AtMost,
        AtLeast
    };
    Kind kind = Kind::None;
    double limit = 0;
    bool onRatio = true;  // the limit applies to the ratio, else to the value itself

    static Goal RatioAtMost(double limit) { return {Kind::AtMost, limit, true}; }
    static Goal RatioAtLeast(double limit) { return {Kind::AtLeast, limit, true}; }
    static Goal ValueAtMost(double limit) { return {Kind::AtMost, limit, false}; }
    static Goal ValueAtLeast(double limit) { return {Kind::AtLeast, limit, false}; }
};

// Records one figure of this repetition with its floor (a floor of 0 means none) and shows it,
// its floor and their ratio as counters of `state`. The summary prints the median over the
// repetitions of each.
void Report(benchmark::State& state, std::string const& figure, double value,
            std::string const& unit, std::string const& floorName, double floorValue,
            Goal goal = {});
// Every figure in the order first reported: value, floor, ratio, goal and whether it holds.
// Returns the number of goals missed.
int PrintSummary();

// --- threads ---------------------------------------------------------------------------------------

// The thread ids of this process, from /proc/self/task.
std::vector<int> ThreadIds();
// Processor time of one thread of this process: from schedstat in nanoseconds, and from stat in
// clock ticks (user plus system).
std::int64_t ThreadCpuNanoseconds(int tid);
long ThreadCpuTicks(int tid);

}  // namespace Orva::Ipc::Bench
