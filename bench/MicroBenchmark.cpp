// The pure hot paths on their own: framing, reply reading, event parsing, time-zone lookup and the
// queue's hand-over, each with the allocations it makes per operation.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "IpcClient/protocol/WireFormat.h"
#include "IpcEvent.h"
#include "TimeZones.h"
#include "itl/ConsumerThreadQueue.h"

#include "FakeServer.h"

namespace {

using namespace Orva::Ipc;

// Reports the allocations made per iteration of the benchmark's loop.
class AllocationCounter
{
public:
    // The count starts here, so build the counter after the inputs and right before the loop;
    // whatever is allocated earlier stays out of the figure.
    explicit AllocationCounter(benchmark::State& state)
        : state(state), start(Bench::CountedAllocations())
    {
    }
    ~AllocationCounter()
    {
        // The average flag divides the total by the iterations: 3000 allocations over 1000
        // iterations show as 3.
        state.counters["allocs/op"] =
            benchmark::Counter(static_cast<double>(Bench::CountedAllocations() - start),
                               benchmark::Counter::kAvgIterations);
    }

private:
    benchmark::State& state;
    long start;
};

void FrameRequest(benchmark::State& state)
{
    std::string const line = "get:DefaultGateway:Dhcp:IpAddress:NameServer:NameServer2:SubnetMask";
    AllocationCounter counter(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(Wire::FrameRequest(line));
}
BENCHMARK(FrameRequest);

void ClassifyAndReadValue(benchmark::State& state)
{
    std::string const reply = "OK\r\n192.168.1.17\r\n";
    std::string value;
    // Reserved ahead of the counter, so that growing this buffer is not charged to the first
    // iteration.
    value.reserve(64);
    AllocationCounter counter(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Wire::IsSuccessReply(reply));
        benchmark::DoNotOptimize(Wire::ReadSingleValue(reply, value));
    }
}
BENCHMARK(ClassifyAndReadValue);

void ReadSixValues(benchmark::State& state)
{
    std::string const reply =
        TestSupport::ValueReply({"10.0.0.1", "false", "10.0.0.5", "10.0.0.1", "", "255.255.255.0"});
    // Built once before counting starts and reused by every iteration, so its own storage is not
    // part of the figure.
    auto values = Wire::IpConfigKeys();
    AllocationCounter counter(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(Wire::ReadValues(reply, values));
}
BENCHMARK(ReadSixValues);

void ParseEvent(benchmark::State& state)
{
    std::string const datagram = "orva:ipc:1.0:netcfg:eth0:@address 10.0.0.5 acquired";
    AllocationCounter counter(state);
    // The temporary is also destroyed in each iteration, so the time covers parsing and release
    // together.
    for (auto _ : state)
        benchmark::DoNotOptimize(IpcEventData(datagram, QORSOCKADDR{}));
}
BENCHMARK(ParseEvent);

void LookUpTimeZone(benchmark::State& state)
{
    AllocationCounter counter(state);
    int id = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetTZUIfromID(id));
        // 37 and 530 share no factor, so the ids run 0, 37, ... 518, 25, ... and visit all of 0 to
        // 529 before repeating.
        id = (id + 37) % 530;
    }
}
BENCHMARK(LookUpTimeZone);

void QueueHandOver(benchmark::State& state)
{
    // The handler refers to these three locals, so they are declared before the queue and outlive
    // it.
    std::mutex mutex;
    std::condition_variable drained;
    long consumed = 0;
    qor::itl::ConsumerThreadQueue<std::string> queue(
        [&](std::string&&) {
            std::lock_guard lock(mutex);
            ++consumed;
            drained.notify_one();
        },
        "BenchQueue", 1);
    long pushed = 0;
    for (auto _ : state) {
        queue.Push(std::string("orva:ipc:1.0:event-with-a-name-longer-than-sso"));
        ++pushed;
    }
    // Draining comes after the timed loop, so the time is that of pushing. The predicate is
    // checked under the mutex before sleeping, so a notification sent earlier is not missed.
    std::unique_lock lock(mutex);
    drained.wait_for(lock, std::chrono::seconds(10), [&] { return consumed >= pushed; });
    state.SetItemsProcessed(pushed);
}
BENCHMARK(QueueHandOver);

}  // namespace
