// Many clients and application threads mixing every operation against a server that misbehaves:
// each reader gets its own key's value or false, never another request's data; nothing deadlocks;
// every thread is joined. Runs in the isolated network, so the fixed ports are this process's own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "IpcClient.h"
#include "IpcClient/protocol/WireFormat.h"

#include "FaultyServer.h"
#include "LoadScale.h"
#include "LogCapture.h"
#include "ProcessState.h"
#include "WaitFor.h"

namespace {

using namespace std::chrono_literals;
using namespace Orva::Ipc;
using namespace Orva::Ipc::TestSupport;
using Clock = std::chrono::steady_clock;

constexpr auto ReplyWait = 15000ms;
// Room for a loaded machine or a sanitizer build on top of a time that must pass.
constexpr auto Slack = 3000ms;
// No fault of the mix costs a reply wait, so no operation, queued behind the others of its client,
// comes anywhere near one.
constexpr auto MixLatencyBound = 5000ms;

// --- the fault schedule --------------------------------------------------------------------------
//
// Replies carry no request identifier: only the socket ties a reply to its request. The client
// discards what is already queued before each request leaves, refuses every other source, and
// moves its socket to a fresh port after every request whose answer it no longer awaits (sent
// without waiting, or a wait that ended without it), so that such an answer finds no socket. The
// schedule therefore lets answers land inside later waits wherever a real server could:
//  - a request sent without waiting gets its answer after a delay, mostly while the client's
//    next request waits;
//  - a late reply (its own test) arrives while the next request of its client waits;
//  - a delay stays below the reply wait, and a dropped reply never comes.
// What stays unguarded is a server that answers one request twice with the copy landing inside
// the next wait, which no client can tell from a real reply; so a duplicate is queued on the
// client's socket together with the original (FaultyServer::TransmitTwice).
//
// Lines that carry a '~' are the test's own and unique; only they may be garbled or cut, so that
// every failure can be traced to its request. The lines the library builds itself (register,
// status, LEDs, time, configuration reads) get only faults after which the request still
// succeeds.
Fault MixFault(std::string_view line, std::mt19937& random)
{
    if (line.find("nowait~") != std::string_view::npos)
        return Fault::Delay;
    struct Weight
    {
        Fault fault;
        int weight;
    };
    static constexpr Weight weights[] = {
        {Fault::None, 30},     {Fault::Delay, 14},     {Fault::Duplicate, 12}, {Fault::Reorder, 10},
        {Fault::Intruder, 12}, {Fault::EmptyFirst, 8}, {Fault::Oversize, 8},   {Fault::Garbage, 6},
    };
    auto const failing = [](Fault fault) {
        return fault == Fault::Garbage || fault == Fault::Oversize;
    };
    bool const own = line.find('~') != std::string_view::npos;
    int total = 0;
    for (auto const& w : weights)
        total += (own || !failing(w.fault)) ? w.weight : 0;
    int pick = std::uniform_int_distribution<int>(0, total - 1)(random);
    for (auto const& w : weights) {
        if (!own && failing(w.fault))
            continue;
        if (pick < w.weight)
            return w.fault;
        pick -= w.weight;
    }
    return Fault::None;
}

// The mix, plus requests whose line holds `drop~` or `late~`, which get exactly that, and
// `after~`, whose reply follows the late reply of the same tag, so that the late one lands while
// it waits.
Fault ScheduledFault(std::string_view line, std::mt19937& random)
{
    if (line.find("drop~") != std::string_view::npos)
        return Fault::Drop;
    if (line.find("late~") != std::string_view::npos)
        return Fault::Late;
    if (line.find("after~") != std::string_view::npos)
        return Fault::AfterLate;
    return MixFault(line, random);
}

bool Succeeds(Fault fault)
{
    return fault != Fault::Garbage && fault != Fault::Oversize && fault != Fault::Drop &&
           fault != Fault::Late;
}

// --- what the application threads find -----------------------------------------------------------

// Shared by the application threads; the test reads it after joining them.
class Findings
{
public:
    void Add(std::string text)
    {
        std::lock_guard lock(mutex);
        ++count;
        if (texts.size() < 20)
            texts.push_back(std::move(text));
    }

    void Operation(std::chrono::milliseconds latency)
    {
        std::lock_guard lock(mutex);
        ++operations;
        slowest = std::max(slowest, latency);
    }

    std::size_t Count() const
    {
        std::lock_guard lock(mutex);
        return count;
    }

    std::size_t Operations() const
    {
        std::lock_guard lock(mutex);
        return operations;
    }

    std::chrono::milliseconds Slowest() const
    {
        std::lock_guard lock(mutex);
        return slowest;
    }

    std::string Report() const
    {
        std::lock_guard lock(mutex);
        std::string report = fmt::format("{} findings, the first ones:", count);
        for (auto const& text : texts)
            report += "\n  " + text;
        return report;
    }

private:
    mutable std::mutex mutex;
    std::size_t count = 0;
    std::vector<std::string> texts;
    std::size_t operations = 0;
    std::chrono::milliseconds slowest{0};
};

// One client's share of the workload: runs operations, each with a line of its own, and checks
// every result against the fault the server gave that line.
class Mix
{
public:
    Mix(FaultyServer& server, IpcClient& client, Findings& findings,
        std::chrono::milliseconds latencyBound)
        : server(server), client(client), findings(findings), latencyBound(latencyBound)
    {
    }

    // Operation number `i` of application thread `thread`; the number picks the operation, so
    // that every thread runs through all of them in its own order.
    void Run(int thread, std::size_t i)
    {
        std::string const tag = fmt::format("{}~{}~{}", client.GetIpcClientId(), thread, i);
        auto const begin = Clock::now();
        switch ((i + static_cast<std::size_t>(thread)) % 12) {
        case 0: GetValue("g~" + tag); break;
        case 1: GetValues(tag); break;
        case 2: Write(Wire::SetValueLine("s~" + tag, "v"), client.SetValue("s~" + tag, "v")); break;
        case 3: {
            std::map<std::string, std::string> const values{{"p~" + tag, "1"}, {"q~" + tag, "2"}};
            Write(Wire::SetValuesLine(values), client.SetValues(values));
            break;
        }
        case 4: Fixed("Status", client.Status(static_cast<int>(i))); break;
        case 5: Fixed("SetDiagLed", client.SetDiagLed(static_cast<LedCode>(1 + i % 4))); break;
        case 6: {
            client.Log(6, "log~" + tag);
            if (!server.FaultOf(Wire::LogLine(6, "log~" + tag)))
                findings.Add("the server never saw log~" + tag);
            break;
        }
        case 7:
            Fixed("SetTime", client.SetTime(QORTIME(2024, 1 + static_cast<int>(i % 12), 1 + thread,
                                                    thread % 24, static_cast<int>(i % 60), 0, 0)));
            break;
        case 8: GetIpConfig(); break;
        case 9: GetSyslogConfig(); break;
        case 10: Write("raw~" + tag, client.Send("raw~" + tag, true)); break;
        default:
            Fixed("Send without waiting", client.Send("nowait~" + tag, false));
            if (!server.WaitForLine("nowait~" + tag))
                findings.Add("the server never saw nowait~" + tag);
            break;
        }
        auto const latency =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
        findings.Operation(latency);
        if (latency > latencyBound)
            findings.Add(fmt::format("{}: took {} ms", tag, latency.count()));
    }

    // A reader of the test's own key: its value, or false with the value untouched exactly when
    // the server garbled, cut or withheld the reply.
    void GetValue(std::string const& key)
    {
        std::string value = "unset";
        bool const read = client.GetValue(key, value);
        Read(Wire::GetValueLine(key), read, value == FaultyServer::ValueOf(key), value == "unset",
             value);
    }

private:
    void GetValues(std::string const& tag)
    {
        std::map<std::string, std::string> values{
            {"a~" + tag, "unset"}, {"b~" + tag, "unset"}, {"c~" + tag, "unset"}};
        std::string const line = Wire::GetValuesLine(values);
        bool const read = client.GetValues(values);
        bool own = true, untouched = true;
        std::string seen;
        for (auto const& [key, value] : values) {
            own = own && value == FaultyServer::ValueOf(key);
            untouched = untouched && value == "unset";
            seen += value + " ";
        }
        Read(line, read, own, untouched, seen);
    }

    void GetIpConfig()
    {
        IpConfig config;
        bool const read = client.GetIpConfig(config);
        bool const own = !config.dhcp &&
                         config.ipAddress == FaultyServer::ValueOf(Wire::IpAddressKey) &&
                         config.subnetMask == FaultyServer::ValueOf(Wire::SubnetMaskKey) &&
                         config.defaultGateway == FaultyServer::ValueOf(Wire::DefaultGatewayKey) &&
                         config.nameServer == FaultyServer::ValueOf(Wire::NameServerKey) &&
                         config.nameServer2 == FaultyServer::ValueOf(Wire::NameServer2Key);
        if (!read || !own)
            findings.Add(fmt::format("GetIpConfig: {} with address '{}'", read, config.ipAddress));
    }

    void GetSyslogConfig()
    {
        SyslogConfig config;
        bool const read = client.GetSyslogConfig(config);
        bool const own = config.active &&
                         config.serverAddress ==
                             FaultyServer::ValueOf(Wire::SyslogServerAddressKey) &&
                         config.serverPort == 514 && config.severity == 6;
        if (!read || !own)
            findings.Add(
                fmt::format("GetSyslogConfig: {} with server '{}'", read, config.serverAddress));
    }

    std::optional<Fault> FaultOf(std::string const& line)
    {
        auto const fault = server.FaultOf(line);
        if (!fault)
            findings.Add("the server never saw " + line);
        return fault;
    }

    void Read(std::string const& line, bool read, bool own, bool untouched, std::string const& seen)
    {
        auto const fault = FaultOf(line);
        if (!fault)
            return;
        if (read != Succeeds(*fault))
            findings.Add(fmt::format("{}: returned {} after fault '{}', value '{}'", line, read,
                                     FaultName(*fault), seen));
        else if (read && !own)
            findings.Add(fmt::format("{}: read another request's data '{}'", line, seen));
        else if (!read && !untouched)
            findings.Add(fmt::format("{}: failed but changed the value to '{}'", line, seen));
    }

    void Write(std::string const& line, bool written)
    {
        auto const fault = FaultOf(line);
        if (fault && written != Succeeds(*fault))
            findings.Add(
                fmt::format("{}: returned {} after fault '{}'", line, written, FaultName(*fault)));
    }

    void Fixed(char const* operation, bool succeeded)
    {
        if (!succeeded)
            findings.Add(fmt::format("{} failed, though its line is never garbled", operation));
    }

    FaultyServer& server;
    IpcClient& client;
    Findings& findings;
    std::chrono::milliseconds latencyBound;
};

struct ClientPlan
{
    int id;
    int threads;
};

// Starts a client per plan, runs `operations(client, thread)` on its threads, joins them all and
// destroys the clients; then checks that every thread the clients started has gone.
template <typename Operations>
void RunClients(std::vector<ClientPlan> const& plans, Operations operations)
{
    // The faults make the clients record failures by the thousand, as they should; only fatal
    // records would be news here, and they would be kept.
    LogCapture quiet(QorLogLevelFatal);
    std::size_t const threadsBefore = ThreadCount();
    {
        std::vector<std::unique_ptr<IpcClient>> clients;
        for (auto const& plan : plans) {
            clients.push_back(std::make_unique<IpcClient>(plan.id, 1000 + plan.id));
            ASSERT_TRUE(clients.back()->Start()) << "client " << plan.id;
        }
        std::vector<std::thread> threads;
        for (std::size_t c = 0; c < plans.size(); ++c)
            for (int t = 0; t < plans[c].threads; ++t)
                threads.emplace_back([&, c, t] { operations(*clients[c], c, t); });
        for (auto& thread : threads)
            thread.join();
    }
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threadsBefore; }))
        << ThreadCount() << " threads, " << threadsBefore << " before the clients";
}

// --- the tests -----------------------------------------------------------------------------------

TEST(IpcClientLoad, EveryOperationOnManyClientsAndThreadsGetsItsOwnReplyDespiteFaults)
{
    FaultyServer server(ScheduledFault, 4711);
    server.SendIntruders(2ms);
    Findings findings;
    std::size_t const perThread = Scaled(60);
    Budget const budget(60s * LoadScale());
    // One client shared by many threads, and several clients beside it.
    std::vector<ClientPlan> const plans = {{40, 8}, {41, 3}, {42, 3}, {43, 3}};

    RunClients(plans, [&](IpcClient& client, std::size_t, int thread) {
        Mix mix(server, client, findings, MixLatencyBound);
        for (std::size_t i = 0; i < perThread && !budget.Expired(); ++i)
            mix.Run(thread, i);
    });

    EXPECT_FALSE(budget.Expired())
        << "the workload did not finish within " << budget.Limit().count() << " ms";
    EXPECT_EQ(findings.Count(), 0u) << findings.Report();
    EXPECT_EQ(findings.Operations(), perThread * 17);
    EXPECT_LT(findings.Slowest(), MixLatencyBound);
    // Every fault of the mix was exercised, and forged replies arrived from elsewhere meanwhile.
    for (Fault fault : {Fault::None, Fault::Delay, Fault::Duplicate, Fault::Reorder,
                        Fault::Intruder, Fault::EmptyFirst, Fault::Oversize, Fault::Garbage})
        EXPECT_GT(server.Count(fault), 0u) << FaultName(fault);
    EXPECT_GT(server.IntrudersSent(), 0u);
    // No request left twice.
    std::map<std::string, int> seen;
    for (auto const& request : server.Served())
        if (request.line.find('~') != std::string::npos && ++seen[request.line] == 2)
            ADD_FAILURE() << "sent twice: " << request.line;
}

// A dropped reply costs the request that waits for it one reply wait, and every request queued
// behind it on the same client that long at most; then everything runs as before.
TEST(IpcClientLoad, DroppedReplyCostsItsClientOneWaitAndNothingElse)
{
    FaultyServer server(ScheduledFault, 815);
    server.SendIntruders(5ms);
    Findings findings;
    std::size_t const perThread = Scaled(24);
    Budget const budget(ReplyWait + 60s * LoadScale());
    std::vector<ClientPlan> const plans = {{44, 4}, {45, 4}, {46, 4}};

    RunClients(plans, [&](IpcClient& client, std::size_t c, int thread) {
        Mix mix(server, client, findings, ReplyWait + Slack);
        for (std::size_t i = 0; i < perThread && !budget.Expired(); ++i) {
            if (thread == 0 && i == 3) {
                // A reader on some clients, a raw request on the others.
                std::string const key = fmt::format("drop~{}", client.GetIpcClientId());
                std::string value = "unset";
                auto const begin = Clock::now();
                bool const replied = c % 2 == 0 ? client.GetValue(key, value)
                                                : client.Send(key, true);
                auto const waited = Clock::now() - begin;
                if (replied || value != "unset")
                    findings.Add(key + ": succeeded without a reply");
                if (waited < ReplyWait - 100ms || waited > ReplyWait + Slack)
                    findings.Add(fmt::format(
                        "{}: waited {} ms", key,
                        std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
                continue;
            }
            mix.Run(thread, i);
        }
    });

    EXPECT_FALSE(budget.Expired());
    EXPECT_EQ(findings.Count(), 0u) << findings.Report();
    for (std::size_t c = 0; c < plans.size(); ++c)
        EXPECT_EQ(server.FaultOf(fmt::format(c % 2 == 0 ? "get:drop~{}" : "drop~{}", plans[c].id)),
                  Fault::Drop)
            << plans[c].id;
}

// A reply that arrives after its request stopped waiting, while the next request of that client
// waits: the next request must get its own reply, not the late one. The server sends the next
// request's reply right behind the late one, so the late one always lands inside that wait.
TEST(IpcClientLoad, LateReplyInsideTheNextWaitIsNeverTakenForItsReply)
{
    FaultyServer server(ScheduledFault, 1337);
    Findings findings;
    std::size_t const perPhase = Scaled(12);
    Budget const budget(ReplyWait + 60s * LoadScale());
    constexpr int lateClients = 2;
    // Two clients get a late reply; a third runs the mix all along.
    std::vector<ClientPlan> const plans = {{50, 3}, {51, 3}, {52, 3}};

    // Per late client: how many of its threads finished the first phase, and whether the second
    // may begin.
    struct Gate
    {
        std::mutex mutex;
        std::condition_variable changed;
        int arrived = 0;
        bool open = false;
    };
    Gate gates[lateClients];
    std::atomic<int> lateDone{0};

    RunClients(plans, [&](IpcClient& client, std::size_t c, int thread) {
        Mix mix(server, client, findings, MixLatencyBound);
        if (c == lateClients) {
            // The bystander: runs until both late clients are done, bounded in count and time.
            for (std::size_t i = 0; i < Scaled(400) && lateDone < lateClients && !budget.Expired();
                 ++i)
                mix.Run(thread, i);
            return;
        }
        for (std::size_t i = 0; i < perPhase; ++i)
            mix.Run(thread, i);

        Gate& gate = gates[c];
        std::unique_lock lock(gate.mutex);
        ++gate.arrived;
        gate.changed.notify_all();
        if (thread != 0) {
            if (!gate.changed.wait_for(lock, ReplyWait + 30s, [&] { return gate.open; }))
                findings.Add("the gate never opened");
        } else {
            // With every other thread of this client held, the late request is the only one.
            gate.changed.wait_for(lock, 10s, [&] { return gate.arrived == 3; });
            lock.unlock();
            int const id = client.GetIpcClientId();
            std::string value = "unset";
            if (client.GetValue(fmt::format("late~{}", id), value) || value != "unset")
                findings.Add(fmt::format("late~{}: read '{}' within the wait", id, value));
            // Its reply leaves right behind the late reply, which lands inside this wait.
            mix.GetValue(fmt::format("after~{}", id));
            ++lateDone;
            lock.lock();
            gate.open = true;
            gate.changed.notify_all();
        }
        lock.unlock();
        for (std::size_t i = perPhase; i < 2 * perPhase; ++i)
            mix.Run(thread, i);
    });

    EXPECT_FALSE(budget.Expired());
    EXPECT_EQ(findings.Count(), 0u) << findings.Report();
    EXPECT_EQ(server.LateRepliesSent(), static_cast<std::size_t>(lateClients));
    EXPECT_EQ(server.Count(Fault::AfterLate), static_cast<std::size_t>(lateClients));
}

}  // namespace
