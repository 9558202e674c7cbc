// The event path of a started client: one event answered at a time against a plain UDP ping-pong
// between two threads, and a flood from several senders against a plain one-thread answerer, each
// floor measured in the same run and interleaved with its figure.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "IpcClient.h"
#include "IpcEvent.h"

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
    IpcClient client(80, 1);
    if (!StartHandlingClient(client)) {
        state.SkipWithError("no registration");
        return;
    }
    BlockingFloor sender(ListenerPortOf(80));

    int const rounds = Scaled(200, 5);
    int const batch = Scaled(50, 20);
    Latencies floor(static_cast<std::size_t>(rounds * batch));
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
    if (failures != 0) {
        state.SkipWithError("an event went unanswered");
        return;
    }
    double const floorMedian = floor.Median();
    Report(state, "ping-pong floor median", floorMedian, "us", "", 0);
    Report(state, "event answer median", events.Median(), "us", "ping-pong floor median",
           floorMedian, Goal::RatioAtMost(2.0));
    Report(state, "event answer p99", events.P99(), "us", "ping-pong floor median", floorMedian);
    // The datagram's text, the argument vector and the one argument too long for a string's own
    // room; the name "netcfg" and the argument "eth0" fit in their strings.
    Report(state, "event allocations",
           static_cast<double>(allocations) / static_cast<double>(rounds * batch), "/event", "", 0,
           Goal::ValueAtMost(3));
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
