// Clients flooded with events, malformed and oversized ones among them, while requests run on
// them: every event that reaches the handler is answered exactly once and in arrival order,
// nothing is lost, and the client keeps serving requests. A flood faster than the handler leaves
// the process's memory bounded. Runs in the isolated network.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "IpcClient.h"
#include "IpcClient/protocol/WireFormat.h"

#include "EventFlooder.h"
#include "FaultyServer.h"
#include "IsolatedNetwork.h"
#include "LoadScale.h"
#include "LogCapture.h"
#include "ProcessState.h"
#include "WaitFor.h"

namespace {

using namespace std::chrono_literals;
using namespace Orva::Ipc;
using namespace Orva::Ipc::TestSupport;
using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

// Events in flight at once. A client's listener socket keeps the system's default receive buffer;
// a window this small fits it many times over, so the kernel drops nothing and every count below
// is exact.
constexpr std::size_t Window = 64;
// A request between events is served within this, far below a reply wait.
constexpr auto ResponsiveBound = 3000ms;

// What the handler makes of event number `seq`: most are handled, a scattered few are not.
bool Handles(std::uint32_t seq)
{
    return (seq * 2654435761u >> 7) % 5 != 0;
}

// One datagram of a flood and the answer it must get (none for an empty datagram).
struct FloodDatagram
{
    std::string text;
    std::optional<std::string> answer;
    std::optional<std::uint32_t> seq;  // for events the handler must see
};

// `count` datagrams: mostly events "flood:<seq>", some of them longer than the client's buffer
// (answered "ERROR", never dispatched), some malformed, a few empty.
std::vector<FloodDatagram> MakeFlood(std::size_t count, std::uint32_t seed)
{
    static char const* const malformed[] = {
        "orva:ipc:1.0",          // no name field
        "orva:ipc:",             // the prefix alone
        "orva:ipc",              // not even the prefix
        "ORVA:ipc:1.0:flood:1",  // the prefix is case-sensitive
        "orva-ipc:1.0:flood:1",
        "hello",
    };
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> percent(0, 99);
    std::vector<FloodDatagram> flood;
    std::uint32_t seq = 0;
    for (std::size_t i = 0; i < count; ++i) {
        int const kind = percent(random);
        if (kind < 85) {
            std::string text = fmt::format("orva:ipc:1.0:flood:{}", seq);
            if (kind >= 80) {
                // Its first 1000 bytes would parse as event `seq`, which must not be dispatched.
                text += ":" + std::string(1500, 'p');
                flood.push_back({text, "ERROR", std::nullopt});
                continue;
            }
            flood.push_back({text, Handles(seq) ? "OK" : "UNHANDLED", seq});
            ++seq;
        } else if (kind < 92) {
            flood.push_back({malformed[static_cast<std::size_t>(kind) % std::size(malformed)],
                             "ERROR", std::nullopt});
        } else if (kind < 96) {
            std::string garbage(1 + static_cast<std::size_t>(percent(random)) * 15, '\0');
            for (auto& byte : garbage)
                byte = static_cast<char>(percent(random) * 2);
            garbage[0] = '#';
            flood.push_back({garbage, "ERROR", std::nullopt});
        } else if (kind < 99) {
            flood.push_back({std::string(1500, 'x'), "ERROR", std::nullopt});
        } else {
            flood.push_back({"", std::nullopt, std::nullopt});  // the listener skips it unanswered
        }
    }
    return flood;
}

// Shared by the handler, the requesters and the flooder of one client; read by the test after
// they have been joined.
struct FloodRecord
{
    std::mutex mutex;
    std::vector<std::uint32_t> seen;  // sequence numbers in the order the handler saw them
    std::vector<std::string> findings;

    void Find(std::string text)
    {
        std::lock_guard lock(mutex);
        if (findings.size() < 20)
            findings.push_back(std::move(text));
    }
};

std::string FirstDifference(Strings const& got, Strings const& expected)
{
    for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i)
        if (got[i] != expected[i])
            return fmt::format("answer {} is '{}', expected '{}'", i, got[i], expected[i]);
    return fmt::format("{} answers, expected {}", got.size(), expected.size());
}

TEST(EventFlood, EveryEventIsAnsweredOnceInArrivalOrderWhileRequestsGoOn)
{
    FaultyServer server;
    LogCapture quiet(QorLogLevelFatal);  // each malformed event is recorded as it should be
    std::size_t const perClient = Scaled(12000);
    Budget const budget(60s * LoadScale());
    constexpr int ids[] = {60, 61};
    constexpr int requesters = 2;
    std::size_t const threadsBefore = ThreadCount();
    auto const droppedBefore = UdpCounter("RcvbufErrors");
    {
        std::vector<std::unique_ptr<IpcClient>> clients;
        std::vector<std::unique_ptr<FloodRecord>> records;
        for (int id : ids) {
            clients.push_back(std::make_unique<IpcClient>(id, 1));
            records.push_back(std::make_unique<FloodRecord>());
            IpcClient& client = *clients.back();
            FloodRecord& record = *records.back();
            client += EventHandler{
                [&client, &record](IpcEventData& event) {
                    auto const seq = static_cast<std::uint32_t>(std::stoul(event.args.at(0)));
                    {
                        std::lock_guard lock(record.mutex);
                        record.seen.push_back(seq);
                    }
                    // Now and then the handler asks the server something, as handlers may.
                    if (seq % 1000 == 999) {
                        std::string const key =
                            fmt::format("h~{}~{}", client.GetIpcClientId(), seq);
                        std::string value;
                        if (!client.GetValue(key, value) || value != FaultyServer::ValueOf(key))
                            record.Find(key + " read '" + value + "' in the handler");
                    }
                    event.handled = Handles(seq);
                },
                "flood"};
            ASSERT_TRUE(client.Start());
        }

        std::vector<Strings> expected(std::size(ids));
        std::vector<std::vector<std::uint32_t>> expectedSeen(std::size(ids));
        std::vector<Strings> answers(std::size(ids));
        std::vector<std::size_t> sent(std::size(ids), 0);
        std::atomic<int> floodsDone{0};
        std::atomic<std::size_t> requests{0};
        std::vector<std::thread> threads;
        for (std::size_t c = 0; c < std::size(ids); ++c) {
            threads.emplace_back([&, c] {
                EventFlooder flooder(Protocol::EventPort(ids[c]));
                auto const flood = MakeFlood(perClient, 100 + static_cast<std::uint32_t>(c));
                for (std::size_t begin = 0; begin < flood.size() && !budget.Expired();
                     begin += Window) {
                    for (std::size_t i = begin; i < std::min(begin + Window, flood.size()); ++i) {
                        flooder.Send(flood[i].text);
                        ++sent[c];
                        if (flood[i].answer)
                            expected[c].push_back(*flood[i].answer);
                        if (flood[i].seq)
                            expectedSeen[c].push_back(*flood[i].seq);
                    }
                    if (!flooder.Collect(expected[c].size())) {
                        records[c]->Find(fmt::format("answers missing after datagram {}", begin));
                        break;
                    }
                }
                // An answer sent twice for the last event would arrive before this one.
                flooder.Send("orva:ipc:");
                expected[c].push_back("ERROR");
                flooder.Collect(expected[c].size());
                answers[c] = flooder.Answers();
                ++floodsDone;
            });
            for (int r = 0; r < requesters; ++r)
                threads.emplace_back([&, c, r] {
                    IpcClient& client = *clients[c];
                    for (std::size_t i = 0;
                         i < Scaled(5000) && floodsDone < int(std::size(ids)) && !budget.Expired();
                         ++i) {
                        std::string const key = fmt::format("r~{}~{}~{}", ids[c], r, i);
                        std::string value;
                        auto const begin = Clock::now();
                        bool const read = client.GetValue(key, value);
                        auto const took = Clock::now() - begin;
                        ++requests;
                        if (!read || value != FaultyServer::ValueOf(key))
                            records[c]->Find(key + " read '" + value + "'");
                        if (took > ResponsiveBound)
                            records[c]->Find(fmt::format(
                                "{} took {} ms", key,
                                std::chrono::duration_cast<std::chrono::milliseconds>(took)
                                    .count()));
                    }
                });
        }
        for (auto& thread : threads)
            thread.join();

        EXPECT_FALSE(budget.Expired());
        EXPECT_GE(requests.load(), std::size(ids) * requesters);
        for (std::size_t c = 0; c < std::size(ids); ++c) {
            SCOPED_TRACE(ids[c]);
            EXPECT_EQ(sent[c], perClient);
            EXPECT_EQ(answers[c].size(), expected[c].size());
            EXPECT_TRUE(answers[c] == expected[c]) << FirstDifference(answers[c], expected[c]);
            std::lock_guard lock(records[c]->mutex);
            EXPECT_TRUE(records[c]->seen == expectedSeen[c])
                << records[c]->seen.size() << " events handled, expected "
                << expectedSeen[c].size();
            EXPECT_EQ(records[c]->findings, Strings{});
        }
    }
    // In a network of its own, this process's traffic is all there is: no socket overflowed.
    if (InIsolatedNetwork()) {
        EXPECT_EQ(UdpCounter("RcvbufErrors"), droppedBefore);
    }
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threadsBefore; }));
}

// Another local process floods the event port far faster than the handler can go. The client
// takes only what its queue holds and leaves the rest to the kernel's bounded buffer, so memory
// stays flat; requests are served all along; what is taken is answered once, in order; and once
// the flood stops, a new event is answered again.
TEST(EventFlood, FloodAgainstASlowHandlerKeepsMemoryBoundedAndTheClientServing)
{
    FaultyServer server;
    LogCapture log(QorLogLevelError);
    constexpr int id = 63;
    std::size_t const floodCount = Scaled(100000);
    // Were every datagram taken in, the flood alone would hold about 100 MB.
    constexpr std::size_t GrowthBound = 16u << 20;
    Budget const budget(60s * LoadScale());
    FloodRecord record;
    IpcClient client(id, 1);
    client += EventHandler{[&](IpcEventData& event) {
                               if (event.name == "flood") {
                                   auto const seq =
                                       static_cast<std::uint32_t>(std::stoul(event.args.at(0)));
                                   std::lock_guard lock(record.mutex);
                                   record.seen.push_back(seq);
                               }
                               std::this_thread::sleep_for(1ms);  // a handler slower than any flood
                               event.handled = true;
                           },
                           ""};
    ASSERT_TRUE(client.Start());
    auto const port = Protocol::EventPort(id);
    {
        // Every thread and buffer of the client in use once, before the baseline is read.
        EventFlooder warm(port);
        warm.Send("orva:ipc:1.0:warm");
        ASSERT_TRUE(warm.Collect(1));
    }
    std::size_t const before = ResidentBytes();
    ASSERT_GT(before, 0u);
    std::size_t peak = before;
    auto const droppedBefore = UdpCounter("RcvbufErrors");

    EventFlooder flooder(port);
    // One buffer for the whole flood, so that the test's own allocations do not show in the
    // measure (AddressSanitizer keeps freed memory for a while).
    std::string text(980, 'f');
    std::size_t sent = 0;
    std::size_t requests = 0;
    for (; sent < floodCount && !budget.Expired(); ++sent) {
        fmt::format_to_n(text.data(), text.size(), "orva:ipc:1.0:flood:{}:", sent);
        flooder.Send(text);
        if (sent % 512 == 0) {
            peak = std::max(peak, ResidentBytes());
            flooder.Drain();
        }
        if (sent % 5000 == 2500) {
            std::string const key = fmt::format("during~{}", sent);
            std::string value;
            auto const begin = Clock::now();
            bool const read = client.GetValue(key, value);
            auto const took = Clock::now() - begin;
            ++requests;
            if (!read || value != FaultyServer::ValueOf(key) || took > ResponsiveBound)
                record.Find(fmt::format(
                    "{} read '{}' in {} ms", key, value,
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        }
    }
    peak = std::max(peak, ResidentBytes());
    EXPECT_EQ(sent, floodCount);
    EXPECT_GE(requests, floodCount / 5000);
    EXPECT_LT(peak - before, GrowthBound) << "grew from " << before << " to " << peak << " bytes";
    RecordProperty("resident_growth_bytes", std::to_string(peak - before));

    // Answered again after the flood: the worker has resumed receiving by itself.
    EventFlooder after(port);
    after.Send("orva:ipc:1.0:after");
    ASSERT_TRUE(after.Collect(1, 30s));
    EXPECT_EQ(after.Answers(), Strings{"OK"});

    std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.findings, Strings{});
    ASSERT_FALSE(record.seen.empty());
    EXPECT_LT(record.seen.size(), sent);
    for (std::size_t i = 1; i < record.seen.size(); ++i)
        ASSERT_LT(record.seen[i - 1], record.seen[i]) << "at " << i;
    // "after" was answered last, so every event taken before it has been answered by now.
    flooder.Collect(record.seen.size(), 5s);
    EXPECT_EQ(flooder.Answers(), Strings(record.seen.size(), "OK"));
    if (InIsolatedNetwork()) {
        EXPECT_GT(UdpCounter("RcvbufErrors"), droppedBefore);
    }
    // One record per episode of holding back, not one per datagram held back.
    auto const messages = log.Messages(QorLogLevelError);
    auto const holds = std::count(
        messages.begin(), messages.end(),
        "Event queue full (256 datagrams): events held back until the worker catches up.");
    RecordProperty("events_handled", std::to_string(record.seen.size()));
    EXPECT_GE(holds, 1);
    EXPECT_LE(holds, 3);
}

// Destruction with events still queued in the listener: those not yet dispatched are dropped,
// none is answered twice or out of order, and the handler's requests meanwhile fail cleanly.
TEST(EventFlood, ClientDestroyedRightAfterABurstIsQueued)
{
    FaultyServer server;
    LogCapture quiet(QorLogLevelFatal);
    std::size_t const burst = Scaled(2000);
    std::size_t const threadsBefore = ThreadCount();
    FloodRecord record;
    EventFlooder flooder(Protocol::EventPort(62));
    Latch dispatching;
    auto client = std::make_unique<IpcClient>(62, 1);
    // The handler holds the client as handlers do, by plain reference: the one that runs while the
    // client is being destroyed still reaches it through that.
    IpcClient& self = *client;
    self += EventHandler{[&](IpcEventData& event) {
                             auto const seq =
                                 static_cast<std::uint32_t>(std::stoul(event.args.at(0)));
                             {
                                 std::lock_guard lock(record.mutex);
                                 record.seen.push_back(seq);
                             }
                             dispatching.Signal();
                             if (seq % 100 == 0) {
                                 std::string value;
                                 self.GetValue(fmt::format("b~{}", seq), value);
                             }
                             event.handled = true;
                         },
                         "flood"};
    ASSERT_TRUE(client->Start());
    for (std::uint32_t seq = 0; seq < burst; ++seq)
        flooder.Send(fmt::format("orva:ipc:1.0:flood:{}", seq));
    ASSERT_TRUE(dispatching.WaitFor(1));
    auto const begin = Clock::now();
    client.reset();
    EXPECT_LT(Clock::now() - begin, 5s);

    flooder.Drain();
    std::lock_guard lock(record.mutex);
    EXPECT_FALSE(record.seen.empty());
    for (std::size_t i = 1; i < record.seen.size(); ++i)
        ASSERT_LT(record.seen[i - 1], record.seen[i]) << "at " << i;
    EXPECT_LE(flooder.Answers().size(), record.seen.size());
    EXPECT_EQ(flooder.Answers(), Strings(flooder.Answers().size(), "OK"));
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threadsBefore; }));
}

}  // namespace
