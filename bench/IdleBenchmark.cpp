// The processor time a started client takes while nothing arrives, read per thread from /proc for
// the client's own threads only, so that the rest of the process does not count.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "IpcClient.h"

namespace {

using namespace Orva::Ipc;
using namespace Orva::Ipc::Bench;

void IdleClient(benchmark::State& state)
{
    EchoServer server(1);
    // The client's threads are the ones that appear while it is built and started.
    std::vector<int> const before = ThreadIds();
    IpcClient client(78, 1);
    if (!client.Start()) {
        state.SkipWithError("no registration");
        return;
    }
    std::vector<int> const after = ThreadIds();
    std::vector<int> own;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(own));
    if (own.empty()) {
        state.SkipWithError("the client's threads were not found");
        return;
    }

    auto const wall = std::chrono::milliseconds(Scaled(3000, 300));
    std::int64_t nanoseconds = 0;
    long ticks = 0;
    for (auto _ : state) {
        std::vector<std::int64_t> startNs;
        std::vector<long> startTicks;
        for (int tid : own) {
            startNs.push_back(ThreadCpuNanoseconds(tid));
            startTicks.push_back(ThreadCpuTicks(tid));
        }
        // Idleness is what is measured: there is nothing to wait for but the time itself.
        std::this_thread::sleep_for(wall);
        for (std::size_t i = 0; i < own.size(); ++i) {
            nanoseconds += ThreadCpuNanoseconds(own[i]) - startNs[i];
            ticks += ThreadCpuTicks(own[i]) - startTicks[i];
        }
    }
    double const seconds = std::chrono::duration<double>(wall).count();
    Report(state, "idle client: threads measured", static_cast<double>(own.size()), "threads", "",
           0);
    Report(state, "idle client: CPU time", static_cast<double>(nanoseconds) / 1000.0 / seconds,
           "us/s", "", 0, Goal::ValueAtMost(0));
    Report(state, "idle client: CPU ticks", static_cast<double>(ticks), "ticks", "", 0,
           Goal::ValueAtMost(0));
}
BENCHMARK(IdleClient)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
