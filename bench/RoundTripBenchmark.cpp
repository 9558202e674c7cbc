// Request round trips of a started client against the echo server, beside the two floors measured
// in the same run and interleaved with them batch by batch, so that the load of a shared machine
// falls on both alike; and how the round trip scales with threads sharing a client and with many
// clients in one process.
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "IpcClient.h"
#include "SyscallCount.h"

namespace {

using namespace Orva::Ipc;
using namespace Orva::Ipc::Bench;

// The datagram GetValue sends, so that the floors carry the same bytes both ways.
constexpr std::string_view GetDatagram = "orva:ipc:1.0:get:IpAddress";

std::map<std::string, std::string> SixKeys()
{
    return {{"DefaultGateway", ""}, {"Dhcp", ""},        {"IpAddress", ""},
            {"NameServer", ""},     {"NameServer2", ""}, {"SubnetMask", ""}};
}

void RoundTrip(benchmark::State& state)
{
    EchoServer server(2);
    BlockingFloor blocking(1901);
    HandOffFloor handOff(1901);
    IpcClient client(70, 1);
    if (!client.Start()) {
        state.SkipWithError("no registration");
        return;
    }

    std::string value;
    value.reserve(64);
    auto six = SixKeys();

    enum Path
    {
        Blocking,
        HandOff,
        GetValue,
        GetValues,
        SetValue,
        PathCount
    };
    auto const call = [&](int path) {
        switch (path) {
        case Blocking: return blocking.RoundTrip(GetDatagram);
        case HandOff: return handOff.RoundTrip(GetDatagram);
        case GetValue: return client.GetValue("IpAddress", value);
        case GetValues: return client.GetValues(six);
        default: return client.SetValue("IpAddress", "192.168.1.17");
        }
    };

    int const rounds = Scaled(200, 5);
    int const batch = Scaled(50, 20);
    std::vector<Latencies> latencies(PathCount);
    for (auto& samples : latencies)
        samples.Reserve(static_cast<std::size_t>(rounds * batch));
    long allocations[PathCount] = {};
    SyscallCount::Counts syscalls[PathCount] = {};
    long failures = 0;

    // One batch of each first: caches, the first use of every socket and string capacity.
    for (int path = 0; path < PathCount; ++path)
        for (int i = 0; i < batch; ++i)
            failures += call(path) ? 0 : 1;

    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            for (int path = 0; path < PathCount; ++path) {
                long const before = CountedAllocations();
                for (int i = 0; i < batch; ++i) {
                    bool ok = true;
                    latencies[path].Add(TimeMicroseconds([&] { ok = call(path); }));
                    failures += ok ? 0 : 1;
                }
                allocations[path] += CountedAllocations() - before;
            }
        }
    }
    // The system calls in a pass of their own: counting costs each call a little, more for the
    // paths that make more of them, so the times above are taken without it. Every thread is
    // there by now: the library's, the floor's and this one.
    SyscallCount counter;
    int const counted = Scaled(2000, 20);
    for (int path = 0; path < PathCount; ++path) {
        syscalls[path] = counter.PerRequest(counted, [&] {
            for (int i = 0; i < counted; ++i)
                failures += call(path) ? 0 : 1;
        });
    }
    if (failures != 0) {
        state.SkipWithError("a request failed");
        return;
    }

    double const requests = static_cast<double>(rounds * batch);
    double const blockingMedian = latencies[Blocking].Median();
    double const handOffMedian = latencies[HandOff].Median();
    Report(state, "blocking floor median", blockingMedian, "us", "", 0);
    Report(state, "hand-off floor median", handOffMedian, "us", "blocking floor median",
           blockingMedian);
    // What the design's own least cost shows at the tail on this machine, beside the goal that
    // GetValue's tail is held to.
    Report(state, "hand-off floor p99", latencies[HandOff].P99(), "us", "blocking floor median",
           blockingMedian);
    // The system calls of each path's own side, besides futex, and futex apart.
    auto const perRequest = [&](Path path, bool futex) {
        return futex ? syscalls[path].futex : syscalls[path].all;
    };
    if (counter.Available()) {
        Report(state, "blocking floor syscalls", perRequest(Blocking, false), "/req", "", 0);
        Report(state, "hand-off floor syscalls", perRequest(HandOff, false), "/req", "", 0);
        Report(state, "hand-off floor futex", perRequest(HandOff, true), "/req", "", 0);
    }
    struct
    {
        Path path;
        char const* name;
        double neededAllocations;
    } const figures[] = {
        {GetValue, "GetValue", 2},
        {GetValues, "GetValues (6 keys)", 2},
        // The reply "OK" fits in the string itself: only the framed text needs the heap.
        {SetValue, "SetValue", 1},
    };
    for (auto const& figure : figures) {
        std::string const name = figure.name;
        bool const goals = figure.path == GetValue;
        Report(state, name + " median", latencies[figure.path].Median(), "us",
               "hand-off floor median", handOffMedian, goals ? Goal::RatioAtMost(1.10) : Goal{});
        Report(state, name + " p99", latencies[figure.path].P99(), "us", "blocking floor median",
               blockingMedian, goals ? Goal::RatioAtMost(3.0) : Goal{});
        Report(state, name + " allocations",
               static_cast<double>(allocations[figure.path]) / requests, "/req", "", 0,
               Goal::ValueAtMost(figure.neededAllocations));
        if (counter.Available()) {
            Report(state, name + " syscalls", perRequest(figure.path, false), "/req",
                   "hand-off floor syscalls", perRequest(HandOff, false),
                   goals ? Goal::ValueAtMost(7) : Goal{});
            Report(state, name + " futex", perRequest(figure.path, true), "/req",
                   "hand-off floor futex", perRequest(HandOff, true));
        }
    }
}
BENCHMARK(RoundTrip)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Runs `body(index)` on `threads` threads, started together, until `duration` has passed, and
// collects the latency of every call and how many were made.
template <typename Body>
void RunPhase(int threads, std::chrono::milliseconds duration, Body&& body, Latencies& merged,
              long& calls, double& seconds, std::vector<double>* perThreadMedians = nullptr)
{
    std::vector<Latencies> samples(static_cast<std::size_t>(threads));
    std::vector<long> counts(static_cast<std::size_t>(threads), 0);
    std::vector<int> failed(static_cast<std::size_t>(threads), 0);
    // Lets the driver threads begin together.
    TestSupport::Hold start;
    std::vector<std::thread> drivers;
    for (int index = 0; index < threads; ++index) {
        samples[static_cast<std::size_t>(index)].Reserve(std::size_t{1} << 15);
        drivers.emplace_back([&, index] {
            auto const slot = static_cast<std::size_t>(index);
            start.Wait();
            auto const deadline = std::chrono::steady_clock::now() + duration;
            while (std::chrono::steady_clock::now() < deadline) {
                bool ok = true;
                samples[slot].Add(TimeMicroseconds([&] { ok = body(index); }));
                ++counts[slot];
                failed[slot] += ok ? 0 : 1;
            }
        });
    }
    auto const begin = std::chrono::steady_clock::now();
    start.Release();
    for (auto& driver : drivers)
        driver.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    for (std::size_t index = 0; index < samples.size(); ++index) {
        merged.Append(samples[index]);
        calls += counts[index] - failed[index];
        if (perThreadMedians)
            perThreadMedians->push_back(samples[index].Median());
    }
}

double MaxOf(std::vector<double> const& values)
{
    double result = 0;
    for (double value : values)
        result = std::max(result, value);
    return result;
}

// Threads sharing one client: the client serves one request at a time, in arrival order, so the
// latency per request grows with the threads while the total stays that of one thread.
void SharedClient(benchmark::State& state)
{
    EchoServer server(2);
    IpcClient client(71, 1);
    if (!client.Start()) {
        state.SkipWithError("no registration");
        return;
    }
    int const threadCounts[] = {1, 2, 8, 32};
    constexpr std::size_t Configs = std::size(threadCounts);
    std::vector<Latencies> latencies(Configs);
    std::vector<long> calls(Configs, 0);
    std::vector<double> seconds(Configs, 0);
    std::vector<std::string> values(32);
    for (auto& value : values)
        value.reserve(64);
    auto const duration = std::chrono::milliseconds(Scaled(400, 30));

    for (auto _ : state) {
        for (int round = 0; round < Scaled(3, 1); ++round) {
            for (std::size_t config = 0; config < Configs; ++config) {
                RunPhase(
                    threadCounts[config], duration,
                    [&](int index) {
                        return client.GetValue("IpAddress",
                                               values[static_cast<std::size_t>(index)]);
                    },
                    latencies[config], calls[config], seconds[config]);
            }
        }
    }

    double const singleMedian = latencies[0].Median();
    double const singleRate = static_cast<double>(calls[0]) / seconds[0];
    for (std::size_t config = 0; config < Configs; ++config) {
        int const threads = threadCounts[config];
        std::string const name =
            std::to_string(threads) + (threads == 1 ? " thread" : " threads") + ", 1 client";
        double const rate = static_cast<double>(calls[config]) / seconds[config];
        // The request lock is handed over in arrival order: many threads keep the throughput of
        // one, and no request waits much longer than the others of its run.
        bool const goals = threads >= 8;
        Report(state, name + ": median", latencies[config].Median(), "us",
               config == 0 ? "" : "1 thread median", config == 0 ? 0 : singleMedian);
        Report(state, name + ": p99", latencies[config].P99(), "us", "1 thread median",
               singleMedian);
        Report(state, name + ": p99 vs its median", latencies[config].P99(), "us", "its own median",
               latencies[config].Median(), goals ? Goal::RatioAtMost(10.0) : Goal{});
        Report(state, name + ": total", rate, "req/s", config == 0 ? "" : "1 thread total",
               config == 0 ? 0 : singleRate, goals ? Goal::RatioAtLeast(1.0) : Goal{});
    }
}
BENCHMARK(SharedClient)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Clients of one process, each driven by its own thread, beside as many hand-off floors driven
// the same way: the floors show what the machine itself allows.
void ManyClients(benchmark::State& state)
{
    EchoServer server(4);
    int const clientCounts[] = {1, 8, 64};
    constexpr std::size_t Configs = std::size(clientCounts);
    std::vector<std::unique_ptr<IpcClient>> clients;
    std::vector<std::unique_ptr<HandOffFloor>> floors;
    for (int id = 0; id < 64; ++id) {
        clients.push_back(std::make_unique<IpcClient>(100 + id, 1));
        if (!clients.back()->Start()) {
            state.SkipWithError("no registration");
            return;
        }
        floors.push_back(std::make_unique<HandOffFloor>(1901));
    }
    std::vector<std::string> values(64);
    for (auto& value : values)
        value.reserve(64);

    struct Totals
    {
        Latencies latencies;
        std::vector<double> medians;
        long calls = 0;
        double seconds = 0;
    };
    std::vector<Totals> clientTotals(Configs);
    std::vector<Totals> floorTotals(Configs);
    auto const duration = std::chrono::milliseconds(Scaled(400, 30));

    for (auto _ : state) {
        for (int round = 0; round < Scaled(3, 1); ++round) {
            for (std::size_t config = 0; config < Configs; ++config) {
                Totals& floor = floorTotals[config];
                RunPhase(
                    clientCounts[config], duration,
                    [&](int index) {
                        return floors[static_cast<std::size_t>(index)]->RoundTrip(GetDatagram);
                    },
                    floor.latencies, floor.calls, floor.seconds, &floor.medians);
                Totals& totals = clientTotals[config];
                RunPhase(
                    clientCounts[config], duration,
                    [&](int index) {
                        auto const slot = static_cast<std::size_t>(index);
                        return clients[slot]->GetValue("IpAddress", values[slot]);
                    },
                    totals.latencies, totals.calls, totals.seconds, &totals.medians);
            }
        }
    }

    double const singleMedian = clientTotals[0].latencies.Median();
    double const singleRate = static_cast<double>(clientTotals[0].calls) / clientTotals[0].seconds;
    double const floorSingleRate =
        static_cast<double>(floorTotals[0].calls) / floorTotals[0].seconds;
    for (std::size_t config = 0; config < Configs; ++config) {
        int const count = clientCounts[config];
        bool const goals = count == 64;
        std::string const name = std::to_string(count) + (count == 1 ? " client" : " clients");
        double const rate =
            static_cast<double>(clientTotals[config].calls) / clientTotals[config].seconds;
        double const floorRate =
            static_cast<double>(floorTotals[config].calls) / floorTotals[config].seconds;
        if (config == 0) {
            Report(state, name + ": median", singleMedian, "us", "", 0);
            Report(state, name + ": total", rate, "req/s", "", 0);
            Report(state, "1 hand-off floor: median", floorTotals[0].latencies.Median(), "us", "",
                   0);
            Report(state, "1 hand-off floor: total", floorRate, "req/s", "", 0);
            continue;
        }
        Report(state, name + ": worst median", MaxOf(clientTotals[config].medians), "us",
               "1 client median", singleMedian, goals ? Goal::RatioAtMost(3.0) : Goal{});
        Report(state, name + ": total", rate, "req/s", "1 client total", singleRate,
               goals ? Goal::RatioAtLeast(4.0) : Goal{});
        Report(state, std::to_string(count) + " hand-off floors: worst median",
               MaxOf(floorTotals[config].medians), "us", "1 hand-off floor median",
               floorTotals[0].latencies.Median());
        // The same shape on both sides: what the library adds once the machine is the limit.
        Report(state, name + ": worst median vs floors", MaxOf(clientTotals[config].medians), "us",
               std::to_string(count) + " floors worst median", MaxOf(floorTotals[config].medians));
        Report(state, name + ": total vs floors", rate, "req/s",
               std::to_string(count) + " floors total", floorRate);
        Report(state, std::to_string(count) + " hand-off floors: total", floorRate, "req/s",
               "1 hand-off floor total", floorSingleRate);
    }
}
BENCHMARK(ManyClients)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
