// Asynchronous requests against the echo server: one at a time beside the synchronous GetValue of
// the same client, interleaved batch by batch, with the allocations of each; and the throughput
// of 1, 2, 8 and 32 requests kept in flight on one client beside sequential synchronous requests,
// and 8 beside the sound floor of 8 sockets.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "IpcClient.h"
#include "SyscallCount.h"

namespace {

using namespace Orva::Ipc;
using namespace Orva::Ipc::Bench;

// The datagram GetValue sends, so that the floor carries the same bytes both ways.
constexpr std::string_view GetDatagram = "orva:ipc:1.0:get:IpAddress";

// The least that keeping replies sound costs with several requests in flight: sockets on one
// epoll thread, each connected to the server, each reply read by one recvmsg that names the port
// it was sent to, and a fresh port after every reply by disconnecting and connecting again.
class SocketsFloor
{
public:
    explicit SocketsFloor(std::uint16_t serverPort)
        : epoll(::epoll_create1(EPOLL_CLOEXEC)), serverPort(serverPort)
    {
        for (auto& fd : sockets) {
            fd = LoopbackSocket(0);
            int const on = 1;
            ::setsockopt(fd, IPPROTO_IP, IP_RECVORIGDSTADDR, &on, sizeof on);
            ConnectToLoopback(fd, serverPort);
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fd;
            ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
        }
    }
    ~SocketsFloor()
    {
        for (int fd : sockets)
            ::close(fd);
        ::close(epoll);
    }
    SocketsFloor(SocketsFloor const&) = delete;
    SocketsFloor& operator=(SocketsFloor const&) = delete;

    // Runs `total` requests with every socket's one in flight; the requests per second, 0 when a
    // reply did not come within a second.
    double Run(int total)
    {
        auto const begin = std::chrono::steady_clock::now();
        int started = 0;
        int completed = 0;
        for (int fd : sockets) {
            ::send(fd, GetDatagram.data(), GetDatagram.size(), 0);
            ++started;
        }
        std::array<epoll_event, Count> events{};
        while (completed < total) {
            int const ready = ::epoll_wait(epoll, events.data(), Count, 1000);
            if (ready <= 0)
                return 0;
            for (int i = 0; i < ready; ++i) {
                int const fd = events[static_cast<std::size_t>(i)].data.fd;
                iovec part{buffer, sizeof buffer};
                alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(sockaddr_in))];
                msghdr message{};
                message.msg_iov = &part;
                message.msg_iovlen = 1;
                message.msg_control = control;
                message.msg_controllen = sizeof control;
                if (::recvmsg(fd, &message, MSG_DONTWAIT) < 0)
                    continue;
                ++completed;
                sockaddr disconnect{};
                disconnect.sa_family = AF_UNSPEC;
                ::connect(fd, &disconnect, sizeof disconnect);
                ConnectToLoopback(fd, serverPort);
                if (started < total) {
                    ::send(fd, GetDatagram.data(), GetDatagram.size(), 0);
                    ++started;
                }
            }
        }
        return completed /
               std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }

    static constexpr int Count = 8;

private:
    int epoll;
    std::uint16_t serverPort;
    std::array<int, Count> sockets{};
    char buffer[1000];
};

void AsyncRoundTrip(benchmark::State& state)
{
    EchoServer server(2);
    IpcClient client(72, 1);
    if (!client.Start()) {
        state.SkipWithError("no registration");
        return;
    }
    std::string value;
    value.reserve(64);
    auto const synchronous = [&] { return client.GetValue("IpAddress", value); };
    auto const asynchronous = [&] {
        auto result = client.GetValueAsync("IpAddress").get();
        return result.Ok() && result.value == EchoServer::Value;
    };

    int const rounds = Scaled(200, 5);
    int const batch = Scaled(50, 20);
    Latencies syncLatencies(static_cast<std::size_t>(rounds * batch));
    Latencies asyncLatencies(static_cast<std::size_t>(rounds * batch));
    long syncAllocations = 0;
    long asyncAllocations = 0;
    long failures = 0;
    for (int i = 0; i < batch; ++i)
        failures += (synchronous() ? 0 : 1) + (asynchronous() ? 0 : 1);

    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            long before = CountedAllocations();
            for (int i = 0; i < batch; ++i) {
                bool ok = true;
                syncLatencies.Add(TimeMicroseconds([&] { ok = synchronous(); }));
                failures += ok ? 0 : 1;
            }
            syncAllocations += CountedAllocations() - before;
            before = CountedAllocations();
            for (int i = 0; i < batch; ++i) {
                bool ok = true;
                asyncLatencies.Add(TimeMicroseconds([&] { ok = asynchronous(); }));
                failures += ok ? 0 : 1;
            }
            asyncAllocations += CountedAllocations() - before;
        }
    }
    // Counted in a pass of its own, as the round trip's are: counting slows every call.
    SyscallCount counter;
    int const counted = Scaled(2000, 20);
    SyscallCount::Counts const asyncCalls = counter.PerRequest(counted, [&] {
        for (int i = 0; i < counted; ++i)
            failures += asynchronous() ? 0 : 1;
    });
    if (failures != 0) {
        state.SkipWithError("a request failed");
        return;
    }
    double const requests = static_cast<double>(rounds * batch);
    double const syncMedian = syncLatencies.Median();
    Report(state, "sync GetValue median", syncMedian, "us", "", 0);
    Report(state, "async GetValue median", asyncLatencies.Median(), "us", "sync GetValue median",
           syncMedian, Goal::RatioAtMost(1.15));
    Report(state, "async GetValue p99", asyncLatencies.P99(), "us", "sync GetValue median",
           syncMedian);
    Report(state, "sync GetValue allocations", static_cast<double>(syncAllocations) / requests,
           "/req", "", 0);
    // The future's four (the promise, its state, its result, the callback that holds the promise),
    // the call with its entry and callback in one, its datagram and the reply, beside the
    // synchronous request's two.
    Report(state, "async GetValue allocations", static_cast<double>(asyncAllocations) / requests,
           "/req", "", 0);
    if (counter.Available()) {
        Report(state, "async GetValue syscalls", asyncCalls.all, "/req", "", 0);
        Report(state, "async GetValue futex", asyncCalls.futex, "/req", "", 0);
    }
}
BENCHMARK(AsyncRoundTrip)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps `inFlight` GetValues outstanding on one client, each completion starting the next, until
// `total` have completed; returns the requests per second.
double AsyncThroughput(IpcClient& client, int inFlight, int total, long& failures)
{
    // Guards started, completed and failures, which completions change while the calling thread
    // waits.
    std::mutex mutex;
    std::condition_variable finished;
    int started = 0;
    int completed = 0;
    // A std::function rather than a plain lambda, because the completion has to call next again by
    // name; it is captured by reference and lives in this frame.
    std::function<void()> next;
    next = [&] {
        client.GetValueAsync("IpAddress", [&](AsyncResult<std::string> result) {
            // The decision is made under the lock and acted on after it. Calling next with the
            // mutex held would deadlock if a completion ran inside the call.
            bool start = false;
            {
                std::lock_guard lock(mutex);
                failures += result.Ok() ? 0 : 1;
                ++completed;
                // With total 400 and inFlight 8, started begins at 8, the first 392 completions
                // each start one more request, and the last 8 start none and notify instead.
                if (started < total) {
                    ++started;
                    start = true;
                }
            }
            if (start)
                next();
            else
                finished.notify_all();
        });
    };
    auto const begin = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex);
        // The first requests are booked before any is sent, since an early completion reads
        // started to decide whether to go on.
        started = inFlight;
    }
    for (int i = 0; i < inFlight; ++i)
        next();
    std::unique_lock lock(mutex);
    // The predicate is checked under the lock before sleeping, so completions that finished
    // earlier are not missed. Notifications before the last completion merely recheck it.
    finished.wait_for(lock, std::chrono::seconds(60), [&] { return completed >= total; });
    double const seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return completed / seconds;
}

void AsyncInFlight(benchmark::State& state)
{
    EchoServer server(4);
    IpcClient client(73, 1);
    if (!client.Start()) {
        state.SkipWithError("no registration");
        return;
    }
    int const inFlightCounts[] = {1, 2, 8, 32};
    constexpr std::size_t Configs = std::size(inFlightCounts);
    std::vector<std::vector<double>> rates(Configs);
    std::vector<double> syncRates;
    int const total = Scaled(20000, 400);
    long failures = 0;
    std::string value;
    value.reserve(64);

    for (auto _ : state) {
        for (int round = 0; round < Scaled(3, 1); ++round) {
            auto const begin = std::chrono::steady_clock::now();
            for (int i = 0; i < total / 4; ++i)
                failures += client.GetValue("IpAddress", value) ? 0 : 1;
            syncRates.push_back(
                (total / 4) /
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
            for (std::size_t config = 0; config < Configs; ++config)
                rates[config].push_back(
                    AsyncThroughput(client, inFlightCounts[config], total, failures));
        }
    }
    if (failures != 0) {
        state.SkipWithError("a request failed");
        return;
    }
    auto const best = [](std::vector<double> const& values) {
        double result = 0;
        for (double value : values)
            result = std::max(result, value);
        return result;
    };
    double const syncRate = best(syncRates);
    Report(state, "sequential sync GetValue: total", syncRate, "req/s", "", 0);
    for (std::size_t config = 0; config < Configs; ++config) {
        int const count = inFlightCounts[config];
        Report(state, std::to_string(count) + " async in flight: total", best(rates[config]),
               "req/s", "sequential sync total", syncRate,
               count == 8 ? Goal::RatioAtLeast(5.0) : Goal{});
    }

    // Eight in flight beside the sound floor of eight sockets, interleaved run by run, with the
    // system calls of each.
    SocketsFloor floor(1901);
    std::vector<double> floorRates;
    std::vector<double> eightRates;
    for (int round = 0; round < Scaled(3, 1); ++round) {
        floorRates.push_back(floor.Run(total));
        eightRates.push_back(AsyncThroughput(client, SocketsFloor::Count, total, failures));
    }
    // Counted in a pass of their own: counting slows every call.
    SyscallCount counter;
    double const counted = total / 4.0;
    bool floorFailed = false;
    SyscallCount::Counts const floorCalls =
        counter.PerRequest(counted, [&] { floorFailed = floor.Run(total / 4) == 0; });
    SyscallCount::Counts const eightCalls = counter.PerRequest(
        counted, [&] { AsyncThroughput(client, SocketsFloor::Count, total / 4, failures); });
    if (failures != 0 || floorFailed ||
        std::find(floorRates.begin(), floorRates.end(), 0.0) != floorRates.end()) {
        state.SkipWithError("a request failed");
        return;
    }
    Report(state, "8-socket floor: total", best(floorRates), "req/s", "", 0);
    Report(state, "8 async in flight vs floor", best(eightRates), "req/s", "8-socket floor total",
           best(floorRates), Goal::RatioAtLeast(0.95));
    if (counter.Available()) {
        Report(state, "8-socket floor syscalls", floorCalls.all, "/req", "", 0);
        Report(state, "8 async in flight syscalls", eightCalls.all, "/req",
               "8-socket floor syscalls", floorCalls.all, Goal::ValueAtMost(6));
        Report(state, "8 async in flight futex", eightCalls.futex, "/req", "", 0);
    }
}
BENCHMARK(AsyncInFlight)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
