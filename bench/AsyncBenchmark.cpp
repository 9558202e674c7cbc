// Asynchronous requests against the echo server: one at a time beside the synchronous GetValue of
// the same client, interleaved batch by batch, with the allocations of each; and the throughput
// of 1, 2, 8 and 32 requests kept in flight on one client beside sequential synchronous requests.
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "IpcClient.h"

namespace {

using namespace Orva::Ipc;
using namespace Orva::Ipc::Bench;

// The measurement sits in the function's own loops: an untimed batch first, then rounds that each
// time one synchronous and one asynchronous batch back to back, so that drift on the machine
// touches both sides alike.
void AsyncRoundTrip(benchmark::State& state)
{
    EchoServer server(2);
    IpcClient client(72, 1);
    if (!client.Start()) {
        state.SkipWithError("no registration");
        return;
    }
    std::string value;
    // Room for the reply text is reserved here, so that assigning the 12-character answer does not
    // have to grow the string while allocations are counted.
    value.reserve(64);
    auto const synchronous = [&] { return client.GetValue("IpAddress", value); };
    // Blocks on the future, so that only one request is out at a time, as with the synchronous
    // call. The value is compared too: an answer with the wrong text counts as a failure.
    auto const asynchronous = [&] {
        auto result = client.GetValueAsync("IpAddress").get();
        return result.Ok() && result.value == EchoServer::Value;
    };

    int const rounds = Scaled(200, 5);
    int const batch = Scaled(50, 20);
    // Sized for one pass over all rounds: 200 * 50 = 10000 samples in the normal mode, 5 * 20 =
    // 100 in the short one. Latencies drops samples beyond this room.
    Latencies syncLatencies(static_cast<std::size_t>(rounds * batch));
    Latencies asyncLatencies(static_cast<std::size_t>(rounds * batch));
    long syncAllocations = 0;
    long asyncAllocations = 0;
    long failures = 0;
    // One untimed batch of each kind comes first, so that first-use costs stay out of the samples
    // and the allocation counts. Its failures still count.
    for (int i = 0; i < batch; ++i)
        failures += (synchronous() ? 0 : 1) + (asynchronous() ? 0 : 1);

    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            // The counter only grows and covers all threads that are not excluded, so a batch's
            // share is the difference of two readings. This includes what the client's own threads
            // allocate for the batch.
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
    // Checked before any Report, so that a run with even one failed request leaves no figures
    // behind.
    if (failures != 0) {
        state.SkipWithError("a request failed");
        return;
    }
    double const requests = static_cast<double>(rounds * batch);
    double const syncMedian = syncLatencies.Median();
    Report(state, "sync GetValue median", syncMedian, "us", "", 0);
    // The synchronous median serves as the floor: at 20 us, the asynchronous median may reach 23
    // us before the goal is missed.
    Report(state, "async GetValue median", asyncLatencies.Median(), "us", "sync GetValue median",
           syncMedian, Goal::RatioAtMost(1.15));
    Report(state, "async GetValue p99", asyncLatencies.P99(), "us", "sync GetValue median",
           syncMedian);
    Report(state, "sync GetValue allocations", static_cast<double>(syncAllocations) / requests,
           "/req", "", 0);
    // The call, its datagram, the steps' functions, the future's state and the reply, beside the
    // synchronous request's two.
    Report(state, "async GetValue allocations", static_cast<double>(asyncAllocations) / requests,
           "/req", "", 0);
}
// One iteration, because the sample storage and the divisor of the per-request figures both assume
// a single pass of the state loop.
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

// Each round measures the synchronous rate and then all the in-flight counts on the same client,
// so the rates compared come from the same server and connection state.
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
            // A quarter of the requests is enough for the sequential side, 5000 of 20000. The rate
            // below divides by the same quarter, so it stays comparable with the asynchronous
            // ones.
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
    // Takes the fastest round rather than an average, so that a round disturbed by other load does
    // not lower the result. An empty list gives 0.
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
        // Only the count of 8 carries a goal: if the synchronous rate is 20000 req/s, it must
        // reach 100000. The other counts are shown with their ratio alone.
        Report(state, std::to_string(count) + " async in flight: total", best(rates[config]),
               "req/s", "sequential sync total", syncRate,
               count == 8 ? Goal::RatioAtLeast(5.0) : Goal{});
    }
}
BENCHMARK(AsyncInFlight)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
