// The monitor's decoder on two captures of 100,000 datagrams: requests that are never answered,
// from 60,000 ports, which keep the most exchanges open; and as many replies that answer nothing.
// The open exchanges are indexed, so both should cost about the same per datagram.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "MonitorDecoder.h"

namespace {

using namespace Orva::Ipc;
using Monitor::Datagram;
using Monitor::Endpoint;

constexpr std::uint32_t Loopback = 0x7f000001;

std::vector<Datagram> Capture(bool requests)
{
    int const count = Bench::Scaled(100000, 2000);
    std::vector<Datagram> datagrams;
    datagrams.reserve(static_cast<std::size_t>(count));
    Endpoint const server{Loopback, 1901};
    for (int i = 0; i < count; ++i) {
        Endpoint const client{Loopback, static_cast<std::uint16_t>(2000 + i % 60000)};
        Datagram datagram;
        datagram.timeUs = 1700000000LL * 1000000 + i * 10;
        datagram.from = requests ? client : server;
        datagram.to = requests ? server : client;
        datagram.payload = requests ? "orva:ipc:1.0:get:Hostname" : "OK\r\norva-device\r\n";
        datagrams.push_back(std::move(datagram));
    }
    return datagrams;
}

void Decode(benchmark::State& state, bool requests)
{
    auto const datagrams = Capture(requests);
    for (auto _ : state) {
        Monitor::Decoder decoder;
        std::size_t records = 0;
        for (auto const& datagram : datagrams)
            records += decoder.Take(datagram).size();
        records += decoder.Finish("end").size();
        benchmark::DoNotOptimize(records);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(datagrams.size()));
}

void MonitorUnansweredRequestsFrom60000Ports(benchmark::State& state)
{
    Decode(state, true);
}
BENCHMARK(MonitorUnansweredRequestsFrom60000Ports)->Unit(benchmark::kMillisecond);

void MonitorUnrequestedReplies(benchmark::State& state)
{
    Decode(state, false);
}
BENCHMARK(MonitorUnrequestedReplies)->Unit(benchmark::kMillisecond);

}  // namespace
