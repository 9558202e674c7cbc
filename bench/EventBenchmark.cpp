// The event path of a started client: one event answered at a time against a plain UDP ping-pong
// between two threads and against the hand-off floor of the event path, and a flood from several senders against a plain one-thread answerer, each
// floor measured in the same run and interleaved with its figure.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "IpcClient.h"
#include "IpcEvent.h"
#include "SyscallCount.h"

namespace {

using namespace Orva::Ipc;
using namespace Orva::Ipc::Bench;

// An event with a name and two arguments, the last an at-sign text longer than a string holds
// in itself, as the server sends for a change of the network configuration.
constexpr std::string_view EventDatagram = "orva:ipc:1.0:netcfg:eth0:@address 10.0.0.5 acquired";

std::uint16_t ListenerPortOf(int clientId)
{
    return static_cast<std::uint16_t>(1900 + clientId);
}

// The least the event path's design can cost: a receiving thread hands each datagram to a worker
// thread, which answers it, as the listener hands an event to its handler's thread.
class EventHandOffFloor
{
public:
    EventHandOffFloor() : fd(LoopbackSocket(0)), port(LocalPort(fd))
    {
        SetReceiveTimeout(fd, std::chrono::milliseconds(100));
        worker = std::thread([this] { Answer(); });
        receiver = std::thread([this] { Receive(); });
    }
    ~EventHandOffFloor()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        handed.notify_all();
        receiver.join();
        worker.join();
        ::close(fd);
    }
    EventHandOffFloor(EventHandOffFloor const&) = delete;
    EventHandOffFloor& operator=(EventHandOffFloor const&) = delete;

    std::uint16_t Port() const { return port; }

private:
    void Receive()
    {
        ExcludeThisThreadFromAllocationCount();
        char datagram[2048];
        for (;;) {
            sockaddr_in source{};
            socklen_t length = sizeof source;
            ssize_t const received = ::recvfrom(fd, datagram, sizeof datagram, 0,
                                                reinterpret_cast<sockaddr*>(&source), &length);
            {
                std::lock_guard lock(mutex);
                if (stopping)
                    return;
                if (received < 0)
                    continue;
                to = source;
                pending = true;
            }
            // Woken after the unlock, as the listener's queue wakes its worker: on one core a
            // worker woken under the lock may run at once, only to block on it.
            handed.notify_one();
        }
    }
    void Answer()
    {
        ExcludeThisThreadFromAllocationCount();
        for (;;) {
            sockaddr_in source{};
            {
                std::unique_lock lock(mutex);
                handed.wait(lock, [this] { return pending || stopping; });
                if (stopping)
                    return;
                pending = false;
                source = to;
            }
            ::sendto(fd, "OK", 2, 0, reinterpret_cast<sockaddr const*>(&source), sizeof source);
        }
    }

    int fd;
    std::uint16_t port;
    std::mutex mutex;
    std::condition_variable handed;
    sockaddr_in to{};
    bool pending = false;
    bool stopping = false;
    std::thread worker;
    std::thread receiver;
};

// A started client whose one handler takes every "netcfg" event.
bool StartHandlingClient(IpcClient& client)
{
    client += EventHandler{[](IpcEventData& event) { event.handled = true; }, "netcfg"};
    return client.Start();
}

void EventRoundTrip(benchmark::State& state)
{
    EchoServer server(1);
    PlainAnswerer answerer;
    BlockingFloor pingPong(answerer.Port());
    EventHandOffFloor handOff;
    BlockingFloor handOffSender(handOff.Port());
    IpcClient client(80, 1);
    if (!StartHandlingClient(client)) {
        state.SkipWithError("no registration");
        return;
    }
    BlockingFloor sender(ListenerPortOf(80));

    int const rounds = Scaled(200, 5);
    int const batch = Scaled(50, 20);
    Latencies floor(static_cast<std::size_t>(rounds * batch));
    Latencies handOffFloor(static_cast<std::size_t>(rounds * batch));
    Latencies events(static_cast<std::size_t>(rounds * batch));
    long allocations = 0;
    long failures = 0;
    for (int i = 0; i < batch; ++i)
        failures += (pingPong.RoundTrip(EventDatagram) && sender.RoundTrip(EventDatagram)) ? 0 : 1;

    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            for (int i = 0; i < batch; ++i) {
                bool ok = true;
                floor.Add(TimeMicroseconds([&] { ok = pingPong.RoundTrip(EventDatagram); }));
                failures += ok ? 0 : 1;
            }
            for (int i = 0; i < batch; ++i) {
                bool ok = true;
                handOffFloor.Add(
                    TimeMicroseconds([&] { ok = handOffSender.RoundTrip(EventDatagram); }));
                failures += ok ? 0 : 1;
            }
            // The client's threads may still free the last event's storage after its answer has
            // left; what they allocate afterwards falls into the next batch, so the count per
            // event is off by at most one per batch.
            long const before = CountedAllocations();
            for (int i = 0; i < batch; ++i) {
                bool ok = true;
                events.Add(TimeMicroseconds([&] { ok = sender.RoundTrip(EventDatagram); }));
                failures += ok ? 0 : 1;
            }
            allocations += CountedAllocations() - before;
        }
    }
    // The system calls in a pass of their own, as the request paths' are: counting slows every
    // call. The events are sent from a thread started after the counter, which therefore counts
    // only the receiving side's threads (the floor's two, the client's), not the sender standing
    // for the server.
    SyscallCount counter;
    int const counted = Scaled(2000, 20);
    auto const countEvents = [&](BlockingFloor& from) {
        return counter.PerRequest(counted, [&] {
            std::thread driver([&] {
                for (int i = 0; i < counted; ++i)
                    failures += from.RoundTrip(EventDatagram) ? 0 : 1;
            });
            driver.join();
        });
    };
    SyscallCount::Counts const handOffCalls = countEvents(handOffSender);
    SyscallCount::Counts const eventCalls = countEvents(sender);
    if (failures != 0) {
        state.SkipWithError("an event went unanswered");
        return;
    }
    double const floorMedian = floor.Median();
    Report(state, "ping-pong floor median", floorMedian, "us", "", 0);
    Report(state, "event answer median", events.Median(), "us", "ping-pong floor median",
           floorMedian, Goal::RatioAtMost(2.0));
    Report(state, "event answer p99", events.P99(), "us", "ping-pong floor median", floorMedian);
    Report(state, "event hand-off floor median", handOffFloor.Median(), "us",
           "ping-pong floor median", floorMedian);
    Report(state, "event answer vs hand-off", events.Median(), "us", "event hand-off floor median",
           handOffFloor.Median(), Goal::RatioAtMost(1.10));
    if (counter.Available()) {
        Report(state, "event hand-off floor syscalls", handOffCalls.all, "/event", "", 0);
        Report(state, "event hand-off floor futex", handOffCalls.futex, "/event", "", 0);
        Report(state, "event answer syscalls", eventCalls.all, "/event",
               "event hand-off floor syscalls", handOffCalls.all);
        Report(state, "event answer futex", eventCalls.futex, "/event",
               "event hand-off floor futex", handOffCalls.futex);
    }
    // None: events one at a time go into the text buffers that the listener's worker hands back,
    // and are parsed into the engine's one record, whose vector and strings keep their storage.
    // The count may be off by one a batch (see above), hence the goal's slack.
    Report(state, "event allocations",
           static_cast<double>(allocations) / static_cast<double>(rounds * batch), "/event", "", 0,
           Goal::ValueAtMost(0.05));
}
BENCHMARK(EventRoundTrip)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

struct FloodResult
{
    long answered = 0;
    long lost = 0;
    double seconds = 0;
};

// `senders` threads each send `perSender` events to `port`, keeping `window` unanswered at a time,
// for at most `limit`. An answer that does not come within 200 ms counts as lost, and its place in
// the window is taken by the next event.
FloodResult Flood(std::uint16_t port, int senders, long perSender, int window,
                  std::chrono::milliseconds limit)
{
    std::atomic<long> answered{0};
    std::atomic<long> lost{0};
    // Lets the driver threads begin together.
    TestSupport::Hold start;
    std::vector<std::thread> threads;
    for (int index = 0; index < senders; ++index) {
        threads.emplace_back([&] {
            ExcludeThisThreadFromAllocationCount();
            int const fd = LoopbackSocket(0);
            ConnectToLoopback(fd, port);
            SetReceiveTimeout(fd, std::chrono::milliseconds(200));
            start.Wait();
            auto const deadline = std::chrono::steady_clock::now() + limit;
            long sent = 0;
            long done = 0;
            long missing = 0;
            auto const sendOne = [&] {
                if (sent < perSender && std::chrono::steady_clock::now() < deadline &&
                    ::send(fd, EventDatagram.data(), EventDatagram.size(), 0) > 0)
                    ++sent;
            };
            while (sent < window && sent < perSender)
                sendOne();
            char answer[64];
            while (done + missing < sent) {
                if (::recv(fd, answer, sizeof answer, 0) > 0)
                    ++done;
                else
                    ++missing;
                sendOne();
            }
            ::close(fd);
            answered += done;
            lost += missing;
        });
    }
    auto const begin = std::chrono::steady_clock::now();
    start.Release();
    for (auto& thread : threads)
        thread.join();
    FloodResult result;
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    result.answered = answered;
    result.lost = lost;
    return result;
}

void EventFlood(benchmark::State& state)
{
    EchoServer server(1);
    PlainAnswerer answerer;
    IpcClient client(81, 1);
    if (!StartHandlingClient(client)) {
        state.SkipWithError("no registration");
        return;
    }
    int const senders = 4;
    int const window = 16;
    long const perSender = Scaled(25000L, 500L);
    auto const limit = std::chrono::milliseconds(10000);

    FloodResult floor;
    FloodResult flood;
    for (auto _ : state) {
        for (int round = 0; round < Scaled(3, 1); ++round) {
            FloodResult const f = Flood(answerer.Port(), senders, perSender, window, limit);
            floor.answered += f.answered;
            floor.seconds += f.seconds;
            FloodResult const c = Flood(ListenerPortOf(81), senders, perSender, window, limit);
            flood.answered += c.answered;
            flood.lost += c.lost;
            flood.seconds += c.seconds;
        }
    }
    double const floorRate = static_cast<double>(floor.answered) / floor.seconds;
    Report(state, "flood floor: answered", floorRate, "ev/s", "", 0);
    Report(state, "event flood: answered", static_cast<double>(flood.answered) / flood.seconds,
           "ev/s", "flood floor: answered", floorRate, Goal::ValueAtLeast(100000));
    Report(state, "event flood: lost", static_cast<double>(flood.lost), "events", "", 0,
           Goal::ValueAtMost(0));
}
BENCHMARK(EventFlood)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
