// Benchmarks of the hot paths, with the allocations each makes per operation, the round trip of
// a request on loopback, and the processor time an idle client takes (none: nothing polls).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <thread>

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "IpcClient.h"
#include "IpcEvent.h"
#include "TimeZones.h"
#include "itl/ConsumerThreadQueue.h"
#include "IpcClient/WireFormat.h"

#include "FakeServer.h"
#include "IsolatedNetwork.h"

namespace {

std::atomic<long> allocations{0};

}  // namespace

void* operator new(std::size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}

namespace {

using namespace Orva::Ipc;

// Reports the allocations made per iteration of the benchmark's loop.
class AllocationCounter
{
public:
    explicit AllocationCounter(benchmark::State& state) : state(state), start(allocations.load()) {}
    ~AllocationCounter()
    {
        state.counters["allocs/op"] = benchmark::Counter(
            static_cast<double>(allocations.load() - start), benchmark::Counter::kAvgIterations);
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
    std::string const reply = Test::ValueReply(
        {"10.0.0.1", "false", "10.0.0.5", "10.0.0.1", "", "255.255.255.0"});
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
        id = (id + 37) % 530;
    }
}
BENCHMARK(LookUpTimeZone);

void QueueHandOver(benchmark::State& state)
{
    std::atomic<long> consumed{0};
    qor::itl::ConsumerThreadQueue<std::string> queue(
        [&](std::string&&) { consumed.fetch_add(1, std::memory_order_release); }, "BenchQueue", 1);
    long pushed = 0;
    for (auto _ : state) {
        queue.Push(std::string("orva:ipc:1.0:event-with-a-name-longer-than-sso"));
        ++pushed;
    }
    while (consumed.load(std::memory_order_acquire) < pushed)
        std::this_thread::yield();
    state.SetItemsProcessed(pushed);
}
BENCHMARK(QueueHandOver);

// A whole request of a started client against a server on loopback: frame, send, wait, reply
// hand-over, classification and the value read. The scripted server runs in this process, so its
// own allocations (recording the request, building the reply) are counted too.
void ClientGetValue(benchmark::State& state)
{
    Test::FakeServer server;
    server.AnswerAll(Test::ValueReply({"192.168.1.17"}));
    IpcClient client(77, 1);
    if (!client.Start()) {
        state.SkipWithError("no registration");
        return;
    }
    std::string value;
    AllocationCounter counter(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(client.GetValue("IpAddress", value));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ClientGetValue)->UseRealTime();

double ProcessCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Processor time that a started, idle client takes per second of wall time: its threads block
// in the kernel, so this stays near zero.
void IdleClient(benchmark::State& state)
{
    Test::FakeServer server;
    IpcClient client(78, 1);
    if (!client.Start()) {
        state.SkipWithError("no registration");
        return;
    }
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        double const before = ProcessCpuSeconds();
        auto const begin = std::chrono::steady_clock::now();
        // Measuring idleness is the point here: nothing is being waited for.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        cpu += ProcessCpuSeconds() - before;
    }
    state.counters["cpu-ms/s"] = 1000.0 * cpu / wall;
}
BENCHMARK(IdleClient)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    std::string why;
    if (!Test::EnterIsolatedNetwork(why))
        std::fprintf(stderr, "note: benchmarks bind the protocol's ports in the shared network "
                             "namespace (%s)\n", why.c_str());
    // Stopping a client records its listener's aborted receive; keep the tables readable.
    QorSetLogLevel(QorLogLevelFatal);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
