// Runs the benchmarks, then prints every figure with its floor, their ratio and the goal.
//
//   orva-ipc-bench [--short] [Google Benchmark flags, e.g. --benchmark_repetitions=5]
//
// --short runs everything with small counts, to show that each figure is produced.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <HostCore.h>

#include "BenchSupport.h"
#include "IsolatedNetwork.h"

int main(int argc, char** argv)
{
    std::vector<char*> arguments;
    static char shortTime[] = "--benchmark_min_time=0.001";
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--short") == 0) {
            Orva::Ipc::Bench::SetShortMode(true);
            arguments.push_back(shortTime);
        } else {
            arguments.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);

    // The echo server and the clients bind the protocol's fixed ports.
    std::string why;
    if (!Orva::Ipc::TestSupport::EnterIsolatedNetwork(why))
        std::fprintf(stderr,
                     "note: benchmarks bind the protocol's ports in the shared network "
                     "namespace (%s)\n",
                     why.c_str());
    // Stopping a client records its listener's aborted receive; keep the tables readable.
    QorSetLogLevel(QorLogLevelFatal);
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fflush(stdout);
    Orva::Ipc::Bench::PrintSummary();
    return 0;
}
