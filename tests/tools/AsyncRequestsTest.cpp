// The asynchronous requests against the simulator: the same bytes and records as the synchronous
// forms, each failure with its reason, many requests in flight with faults mixed in, cancel and
// Stop while requests are pending, the executor, and the mock's asynchronous forms.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "IpcClient.h"
#include "IpcProtocol.h"
#include "testing/MockIpcClient.h"
#include "testing/Simulator.h"

#include "FakeUdpPeer.h"
#include "IoContextThread.h"
#include "LogCapture.h"
#include "WaitFor.h"

namespace Orva::Ipc {

// A failed expectation names the reason in words.
void PrintTo(AsyncError error, std::ostream* out)
{
    *out << AsyncErrorText(error);
}

}  // namespace Orva::Ipc

namespace {

using namespace std::chrono_literals;
using namespace Orva::Ipc;
using Orva::Ipc::Testing::FaultPlan;
using Orva::Ipc::Testing::Simulator;
using Orva::Ipc::TestSupport::Latch;
using Orva::Ipc::TestSupport::LogCapture;
using Orva::Ipc::TestSupport::WaitFor;
using ValueMap = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

constexpr auto Short = 300ms;  // the wait of requests that are meant to time out
constexpr auto Bound = 5s;     // any completion that is due arrives well within this

IpcClientOptions Options(std::size_t pool = 8, std::size_t queue = 64, AsyncExecutor executor = {})
{
    IpcClientOptions options;
    options.replyWait = 3s;
    options.asyncPoolSize = pool;
    options.asyncQueueLimit = queue;
    options.asyncExecutor = std::move(executor);
    return options;
}

using Orva::Ipc::TestSupport::Datagram;
using Orva::Ipc::TestSupport::FakeUdpPeer;
using Orva::Ipc::TestSupport::PeerReply;

// A client of one asynchronous socket, so that every request goes out on it, served by `server`.
IpcClientOptions OneSocketServedBy(FakeUdpPeer const& server)
{
    auto options = Options(1, 8);
    options.serverAddress = "127.0.0.1";
    options.serverPort = server.Endpoint().port();
    return options;
}

// The sockets this process holds open, from /proc/self/fd.
std::size_t OpenSockets()
{
    std::size_t count = 0;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        auto const target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string().rfind("socket:", 0) == 0)
            ++count;
    }
    return count;
}

// The records of the engine ("IpcClient") at level 3, in order.
Strings EngineFailures(LogCapture const& capture)
{
    Strings messages;
    for (auto const& record : capture.Records())
        if (record.file == "IpcClient" && record.level == QorLogLevelError)
            messages.push_back(record.message);
    return messages;
}

// The records of the sockets ("UdpProtocol") at level 3, in order, each with its function.
Strings TransportFailures(LogCapture const& capture)
{
    Strings messages;
    for (auto const& record : capture.Records())
        if (record.file == "UdpProtocol" && record.level == QorLogLevelError)
            messages.push_back(record.function + ": " + record.message);
    return messages;
}

template <typename Value>
AsyncResult<Value> Await(std::future<AsyncResult<Value>>&& future)
{
    if (future.wait_for(Bound) != std::future_status::ready) {
        ADD_FAILURE() << "no completion within the bound";
        return {};
    }
    return future.get();
}

// A value request made through the callback form, for its handle, with its result as a future too.
struct PendingValue
{
    AsyncRequest handle;
    std::future<AsyncResult<std::string>> result;
};

PendingValue GetValueWithHandle(IpcClient const& client, std::string const& key,
                                AsyncOptions const& options = {})
{
    auto const promise = std::make_shared<std::promise<AsyncResult<std::string>>>();
    auto result = promise->get_future();
    AsyncRequest handle = client.GetValueAsync(
        key, [promise](AsyncResult<std::string> r) { promise->set_value(std::move(r)); }, options);
    return {handle, std::move(result)};
}

// Answers every get with the value "<key>-value", but none whose key begins with "silent", and
// every other request with "OK".
std::vector<PeerReply> ValueUnlessSilent(Datagram const& datagram)
{
    auto const& text = datagram.text;
    if (text.rfind(Protocol::RequestPrefix, 0) != 0)
        return {};
    auto const get = text.find(":get:");
    if (get == std::string::npos)
        return {{"OK"}};
    auto const key = text.substr(get + 5);
    if (key.rfind("silent", 0) == 0)
        return {};
    return {{"OK\r\n" + key + "-value\r\n"}};
}

class AsyncRequests : public testing::Test
{
protected:
    void SetUp() override
    {
        server.Start();
        ASSERT_TRUE(client.Start());
        server.ClearRequests();
    }

    // Drops the request lines seen so far and returns them.
    Strings TakeRequests()
    {
        Strings lines = server.Requests();
        server.ClearRequests();
        return lines;
    }

    Simulator server;
    IpcClient client{21, 777, Options()};
};

// --- bytes and results ---------------------------------------------------------------------------

TEST_F(AsyncRequests, EveryOperationSendsTheBytesOfItsSynchronousForm)
{
    QORTIME const time(2024, 3, 5, 7, 8, 9, 0);
    IpConfig staticConfig;
    staticConfig.ipAddress = "10.0.0.9";
    staticConfig.subnetMask = "255.0.0.0";
    struct Case
    {
        char const* name;
        std::function<bool(IpcClient&)> sync;
        std::function<AsyncStatus(IpcClient&)> async;
    };
    Case const cases[] = {
        {"Send", [](IpcClient& c) { return c.Send("get:Hostname", true); },
         [](IpcClient& c) { return Await(c.SendAsync("get:Hostname", true)); }},
        {"GetValue",
         [](IpcClient& c) {
             std::string v;
             return c.GetValue("Hostname", v);
         },
         [](IpcClient& c) { return AsyncStatus(Await(c.GetValueAsync("Hostname"))); }},
        {"SetValue", [](IpcClient& c) { return c.SetValue("Hostname", "lab"); },
         [](IpcClient& c) { return Await(c.SetValueAsync("Hostname", "lab")); }},
        {"GetValues",
         [](IpcClient& c) {
             ValueMap m{{"Dhcp", ""}, {"Hostname", ""}};
             return c.GetValues(m);
         },
         [](IpcClient& c) {
             return AsyncStatus(Await(c.GetValuesAsync({{"Dhcp", ""}, {"Hostname", ""}})));
         }},
        {"SetValues",
         [](IpcClient& c) {
             return c.SetValues({{"Hostname", "a"}, {"Dhcp", "true"}});
         },
         [](IpcClient& c) {
             return Await(c.SetValuesAsync({{"Hostname", "a"}, {"Dhcp", "true"}}));
         }},
        {"Log",
         [](IpcClient& c) {
             c.Log(6, "hello");
             return true;
         },
         [](IpcClient& c) { return Await(c.LogAsync(6, "hello")); }},
        {"Status", [](IpcClient& c) { return c.Status(-1); },
         [](IpcClient& c) { return Await(c.StatusAsync(-1)); }},
        {"GetSyslogConfig",
         [](IpcClient& c) {
             SyslogConfig s;
             return c.GetSyslogConfig(s);
         },
         [](IpcClient& c) { return AsyncStatus(Await(c.GetSyslogConfigAsync())); }},
        {"SetSyslogConfig",
         [](IpcClient& c) {
             return c.SetSyslogConfig({true, "10.0.0.2", 514, 4294967295u});
         },
         [](IpcClient& c) {
             return Await(c.SetSyslogConfigAsync({true, "10.0.0.2", 514, 4294967295u}));
         }},
        {"SetDiagLed", [](IpcClient& c) { return c.SetDiagLed(LedCode::PatternB); },
         [](IpcClient& c) { return Await(c.SetDiagLedAsync(LedCode::PatternB)); }},
        {"SetTrafficLed", [](IpcClient& c) { return c.SetTrafficLed(); },
         [](IpcClient& c) { return Await(c.SetTrafficLedAsync()); }},
        {"UpdateSystemStateLed", [](IpcClient& c) { return c.UpdateSystemStateLed(); },
         [](IpcClient& c) { return Await(c.UpdateSystemStateLedAsync()); }},
        {"Restart",
         [](IpcClient& c) {
             c.Restart(false);
             return true;
         },
         [](IpcClient& c) { return Await(c.RestartAsync(false)); }},
        {"SetNtpUpdate", [](IpcClient& c) { return c.SetNtpUpdate(false); },
         [](IpcClient& c) { return Await(c.SetNtpUpdateAsync(false)); }},
        {"GetIpConfig",
         [](IpcClient& c) {
             IpConfig i;
             return c.GetIpConfig(i);
         },
         [](IpcClient& c) { return AsyncStatus(Await(c.GetIpConfigAsync())); }},
        {"SetIpConfig", [&](IpcClient& c) { return c.SetIpConfig(staticConfig); },
         [&](IpcClient& c) { return Await(c.SetIpConfigAsync(staticConfig)); }},
        {"SetSdCard", [](IpcClient& c) { return c.SetSdCard(SdCardEvent::MountFailed); },
         [](IpcClient& c) { return Await(c.SetSdCardAsync(SdCardEvent::MountFailed)); }},
        {"SetNetCfgState", [](IpcClient& c) { return c.SetNetCfgState(NetCfgEvent::Unknown, "x"); },
         [](IpcClient& c) { return Await(c.SetNetCfgStateAsync(NetCfgEvent::Unknown, "x")); }},
        {"SetTime", [&](IpcClient& c) { return c.SetTime(time); },
         [&](IpcClient& c) { return Await(c.SetTimeAsync(time)); }},
        {"SetConfiguredState", [](IpcClient& c) { return c.SetConfiguredState("abc", false); },
         [](IpcClient& c) { return Await(c.SetConfiguredStateAsync("abc", false)); }},
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        server.SetValue("IpAddress", "10.0.0.1");  // so that SetIpConfig reports a change each time
        bool const synchronous = entry.sync(client);
        Strings const expected = TakeRequests();
        server.SetValue("IpAddress", "10.0.0.1");
        AsyncStatus const result = entry.async(client);
        EXPECT_EQ(TakeRequests(), expected);
        EXPECT_EQ(result.Ok(), synchronous) << AsyncErrorText(result.error);
        EXPECT_FALSE(expected.empty());
    }
}

TEST_F(AsyncRequests, ReadingOperationsCarryTheirValues)
{
    server.SetValue("Hostname", "orva-7");
    auto const value = Await(client.GetValueAsync("Hostname"));
    ASSERT_TRUE(value.Ok());
    EXPECT_EQ(value.value, "orva-7");
    EXPECT_EQ(value.reply, "OK\r\norva-7\r\n");

    server.SetValue("SyslogActive", "true");
    server.SetValue("SyslogServerPort", "70000");
    auto const syslog = Await(client.GetSyslogConfigAsync());
    ASSERT_TRUE(syslog.Ok());
    EXPECT_TRUE(syslog.value.active);
    EXPECT_EQ(syslog.value.serverPort, 4464);

    auto const values = Await(client.GetValuesAsync({{"Hostname", "old"}, {"Dhcp", ""}}));
    ASSERT_TRUE(values.Ok());
    EXPECT_EQ(values.value.at("Hostname"), "orva-7");
}

// Each fault of the simulator, and each refusal before sending, gives its reason; where the
// synchronous form fails too, both write the same records, the sockets' own included (a reply
// from another port, one longer than the buffer).
TEST_F(AsyncRequests, FailuresCompleteWithTheirReasonAndTheRecordsOfTheSynchronousForm)
{
    struct Case
    {
        char const* name;
        std::function<void(FaultPlan&)> fault;
        std::string key;  // of the GetValue
        AsyncError expected;
        char const* reply;
    };
    Case const cases[] = {
        {"drop", [](FaultPlan& p) { p.drop = true; }, "Hostname", AsyncError::NoAnswer, ""},
        {"late", [](FaultPlan& p) { p.late = 3 * Short; }, "Hostname", AsyncError::NoAnswer, ""},
        {"other port", [](FaultPlan& p) { p.otherPort = true; }, "Hostname", AsyncError::NoAnswer,
         ""},
        {"refused", [](FaultPlan& p) { p.replyBytes = "ERROR busy"; }, "Hostname",
         AsyncError::Refused, "ERROR busy"},
        {"unhandled", [](FaultPlan& p) { p.replyBytes = "UNHANDLED"; }, "Hostname",
         AsyncError::Refused, "UNHANDLED"},
        {"no values", [](FaultPlan& p) { p.replyBytes = "OK"; }, "Hostname", AsyncError::Malformed,
         "OK"},
        {"cut value", [](FaultPlan& p) { p.replyBytes = "OK\r\nab"; }, "Hostname",
         AsyncError::Malformed, "OK\r\nab"},
        {"too long", [](FaultPlan& p) { p.replyBytes = "OK\r\n" + std::string(1200, 'x'); },
         "Hostname", AsyncError::Malformed, ""},
        {"twice", [](FaultPlan& p) { p.twice = true; }, "Hostname", AsyncError::None,
         "OK\r\norva-device\r\n"},
        {"unsafe key", [](FaultPlan&) {}, "Host:name", AsyncError::Rejected, ""},
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        FaultPlan plan;
        plan.onlyCommand = "get";
        entry.fault(plan);

        // Two clients of the same identifier, one after the other, so that the records match.
        bool synchronous = false;
        Strings syncRecords;
        Strings syncTransportRecords;
        {
            server.SetFaults(plan);
            LogCapture capture;
            IpcClient blocking(22, 1, std::chrono::milliseconds(Short));
            ASSERT_TRUE(blocking.Start());
            std::string value;
            synchronous = blocking.GetValue(entry.key, value);
            syncRecords = EngineFailures(capture);
            syncTransportRecords = TransportFailures(capture);
        }
        IpcClient async(22, 1, Options());
        ASSERT_TRUE(async.Start());
        server.SetFaults(plan);
        LogCapture capture;
        auto const result = Await(async.GetValueAsync(entry.key, AsyncOptions{Short}));
        EXPECT_EQ(result.error, entry.expected) << AsyncErrorText(result.error);
        EXPECT_EQ(result.reply, entry.reply);
        EXPECT_EQ(synchronous, result.Ok());
        EXPECT_EQ(EngineFailures(capture), syncRecords);
        EXPECT_EQ(TransportFailures(capture), syncTransportRecords);
        // Whatever the fault left behind (a late or a second copy) is no answer to the next.
        server.SetFaults({});
        auto const next = Await(async.GetValueAsync("Dhcp"));
        EXPECT_EQ(next.value, "true") << AsyncErrorText(next.error);
    }
}

TEST_F(AsyncRequests, ShortValueRepliesAndRefusalsBeforeSending)
{
    FaultPlan plan;
    plan.onlyCommand = "get";
    plan.replyBytes = "OK\r\n1\r\n";
    server.SetFaults(plan);
    auto const partial = Await(client.GetValuesAsync({{"a", "old-a"}, {"b", "old-b"}}));
    EXPECT_EQ(partial.error, AsyncError::ShortReply);
    // A short reply cannot say which keys it left out: none is taken.
    EXPECT_EQ(partial.value, (ValueMap{{"a", "old-a"}, {"b", "old-b"}}));

    server.ClearRequests();
    EXPECT_EQ(Await(client.SetValueAsync("k", "a:b")).error, AsyncError::Rejected);
    EXPECT_EQ(Await(client.SetNetCfgStateAsync(NetCfgEvent::None, {})).error, AsyncError::Rejected);
    EXPECT_EQ(Await(client.SendAsync(std::string(70000, 'x'), true)).error, AsyncError::Rejected);
    EXPECT_TRUE(server.Requests().empty());
}

// An empty key set still goes out, as "get:"; the reply to it holds no value for any key, so the
// synchronous form fails and the asynchronous one completes with ShortReply, neither with a
// record.
TEST_F(AsyncRequests, AnEmptyKeySetCompletesWithShortReplyWhereTheSynchronousFormFails)
{
    LogCapture capture;
    ValueMap none;
    EXPECT_FALSE(client.GetValues(none));
    Strings const expected = TakeRequests();
    Strings const syncRecords = EngineFailures(capture);
    capture.Clear();

    auto const result = Await(client.GetValuesAsync({}));
    EXPECT_EQ(result.error, AsyncError::ShortReply) << AsyncErrorText(result.error);
    EXPECT_EQ(result.reply, "OK\r\n");
    EXPECT_TRUE(result.value.empty());
    EXPECT_EQ(expected, Strings{"get:"});
    EXPECT_EQ(TakeRequests(), expected);
    EXPECT_EQ(EngineFailures(capture), syncRecords);
}

// Without a wait both forms succeed once the datagram has left, with no reply to show; the answer
// that comes later is read by nobody, not even the next request on the same socket.
TEST_F(AsyncRequests, SendWithoutWaitingSucceedsOnceSentAsTheSynchronousFormDoes)
{
    IpcClient single(29, 1, Options(1, 8));
    ASSERT_TRUE(single.Start());
    server.ClearRequests();

    EXPECT_TRUE(single.Send("get:Hostname", false));
    auto const result = Await(single.SendAsync("get:Hostname", false));
    EXPECT_TRUE(result.Ok()) << AsyncErrorText(result.error);
    EXPECT_EQ(result.reply, "");
    ASSERT_TRUE(server.WaitForRequests(2));
    EXPECT_EQ(TakeRequests(), (Strings{"get:Hostname", "get:Hostname"}));

    auto const next = Await(single.GetValueAsync("Dhcp"));
    EXPECT_EQ(next.value, "true") << AsyncErrorText(next.error);
}

TEST(AsyncRequestsOutsideStartAndStop, CompleteAtOnceOnTheCallingThread)
{
    Simulator server;
    server.Start();
    IpcClient client(23, 1, Options());
    LogCapture capture;
    auto before = client.GetValueAsync("Hostname");
    ASSERT_EQ(before.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(before.get().error, AsyncError::NotStarted);
    // Nothing went out, and the one record says why.
    EXPECT_EQ(EngineFailures(capture),
              (Strings{"[23] Not sent: the client is not started; call Start first (Command = "
                       "'orva:ipc:1.0:get:Hostname')."}));

    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(client.Stop());
    std::thread::id ranOn;
    client.SetTrafficLedAsync([&](AsyncResult<> result) {
        EXPECT_EQ(result.error, AsyncError::Stopped);
        ranOn = std::this_thread::get_id();
    });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// --- many in flight ------------------------------------------------------------------------------

// Threads share one client with more requests than sockets; replies come late (some after their
// request's short wait, landing where the socket's next request would wait) or twice. Every
// request completes exactly once, with its own key's value or without an answer, never another's.
TEST_F(AsyncRequests, ManyInFlightFromSeveralThreadsEachGetTheirOwnAnswerOnce)
{
    constexpr int Threads = 3;
    constexpr int PerThread = 40;
    constexpr int Requests = Threads * PerThread;
    for (int i = 0; i < Requests; ++i)
        server.SetValue("k" + std::to_string(i), "v" + std::to_string(i));
    FaultPlan plan;
    plan.onlyCommand = "get";
    plan.share = 0.3;
    plan.seed = 7;
    plan.late = 2 * Short;
    plan.twice = true;
    server.SetFaults(plan);

    // Before the client, so that it outlives the callbacks that signal it.
    Latch done;
    IpcClient shared(24, 1, Options(8, Requests));
    ASSERT_TRUE(shared.Start());
    std::vector<std::atomic<int>> completions(Requests);
    std::atomic<int> answered{0};
    std::atomic<int> unanswered{0};
    std::atomic<int> wrong{0};
    std::mutex wrongMutex;
    Strings wrongOnes;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < PerThread; ++n) {
                int const i = t * PerThread + n;
                // Every third request gives up before a late reply comes; the others outwait it.
                AsyncOptions const options{i % 3 == 0 ? Short : 4 * Short};
                shared.GetValueAsync(
                    "k" + std::to_string(i),
                    [&, i](AsyncResult<std::string> result) {
                        ++completions[static_cast<std::size_t>(i)];
                        if (result.Ok() && result.value == "v" + std::to_string(i))
                            ++answered;
                        else if (result.error == AsyncError::NoAnswer && i % 3 == 0)
                            ++unanswered;
                        else {
                            ++wrong;
                            std::lock_guard lock(wrongMutex);
                            wrongOnes.push_back("k" + std::to_string(i) + ": " +
                                                AsyncErrorText(result.error) + " " + result.value);
                        }
                        done.Signal();
                    },
                    options);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    ASSERT_TRUE(done.WaitFor(Requests, 20s));
    EXPECT_EQ(wrong.load(), 0) << testing::PrintToString(wrongOnes);
    EXPECT_GT(answered.load(), Requests / 2);
    EXPECT_GT(unanswered.load(), 0);
    for (auto const& count : completions)
        EXPECT_EQ(count.load(), 1);
}

// Each request holds one of the client's places (its sockets and its queue) only until it
// completes, whichever way it ends: a client that has made many more requests in its lifetime
// than it has places still takes the next one.
TEST_F(AsyncRequests, EveryWayARequestEndsGivesItsPlaceBack)
{
    server.Answer("get:silent", std::nullopt);
    server.Answer("get:refused", "ERROR refused");
    constexpr std::size_t Places = 2;  // one socket and one place in the queue
    IpcClient small(30, 1, Options(1, Places - 1));
    ASSERT_TRUE(small.Start());

    struct Case
    {
        char const* name;
        AsyncError expected;
        std::function<AsyncStatus(IpcClient&)> request;
    };
    Case const cases[] = {
        {"answered", AsyncError::None,
         [](IpcClient& c) { return AsyncStatus(Await(c.GetValueAsync("Hostname"))); }},
        {"refused", AsyncError::Refused,
         [](IpcClient& c) { return AsyncStatus(Await(c.GetValueAsync("refused"))); }},
        {"no answer", AsyncError::NoAnswer,
         [](IpcClient& c) {
             return AsyncStatus(Await(c.GetValueAsync("silent", AsyncOptions{50ms})));
         }},
        {"rejected before sending", AsyncError::Rejected,
         [](IpcClient& c) { return AsyncStatus(Await(c.GetValueAsync("bad:key"))); }},
        {"sent without waiting", AsyncError::None,
         [](IpcClient& c) { return Await(c.SendAsync("emitevent:dataTraffic", false)); }},
        {"two requests in a row", AsyncError::None,
         [](IpcClient& c) { return Await(c.SetTimeAsync(QORTIME(2024, 3, 5, 7, 8, 9, 0))); }},
        {"cancelled", AsyncError::Cancelled,
         [](IpcClient& c) {
             auto pending = GetValueWithHandle(c, "silent", AsyncOptions{60s});
             pending.handle.Cancel();
             return AsyncStatus(Await(std::move(pending.result)));
         }},
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        for (std::size_t i = 0; i < 2 * Places + 1; ++i) {
            auto const result = entry.request(small);
            EXPECT_EQ(result.error, entry.expected)
                << "request " << i << ": " << AsyncErrorText(result.error);
        }
    }
    EXPECT_TRUE(Await(small.GetValueAsync("Hostname")).Ok());
}

// An answered request's socket leaves its port before it serves again: a copy of the answer that
// comes later, as from a server that answers twice, finds no socket instead of the next request's
// wait.
TEST(AsyncRequestSockets, ALaterCopyOfAnAnswerNeverReachesTheNextRequest)
{
    FakeUdpPeer server;
    // Each value comes 100 ms after its request and a copy 50 ms later, while the next request,
    // sent as the first copy arrives, still waits for its own.
    server.SetScript([](Datagram const& datagram) -> std::vector<PeerReply> {
        auto const& text = datagram.text;
        if (text.rfind(Protocol::RequestPrefix, 0) != 0)
            return {};
        if (text.find(":get:") == std::string::npos)
            return {{"OK"}};
        auto const key = text.substr(text.rfind(':') + 1);
        return {{"OK\r\n" + key + "-answer\r\n", 100ms}, {"OK\r\n" + key + "-copy\r\n", 150ms}};
    });
    IpcClient client(25, 1, OneSocketServedBy(server));
    ASSERT_TRUE(client.Start());

    constexpr int Requests = 6;
    for (int i = 0; i < Requests; ++i) {
        auto const key = "k" + std::to_string(i);
        auto const result = Await(client.GetValueAsync(key));
        EXPECT_TRUE(result.Ok()) << key << ": " << AsyncErrorText(result.error);
        EXPECT_EQ(result.value, key + "-answer");
    }
    std::vector<std::uint16_t> ports;
    for (auto const& datagram : server.Received())
        if (datagram.text.find(":get:") != std::string::npos)
            ports.push_back(datagram.source.port());
    ASSERT_EQ(ports.size(), std::size_t{Requests});
    for (std::size_t i = 1; i < ports.size(); ++i)
        EXPECT_NE(ports[i], ports[i - 1]) << "request " << i << " left from the port before";
    client.Stop();
}

// Each request keeps its own wait, whatever the one before it on the same socket waited for.
TEST(AsyncRequestSockets, AShortWaitAfterALongerOneEndsOnTime)
{
    FakeUdpPeer server;
    server.SetScript([](Datagram const& datagram) -> std::vector<PeerReply> {
        auto const& text = datagram.text;
        if (text.rfind(Protocol::RequestPrefix, 0) != 0 ||
            text.find(":get:silent") != std::string::npos)
            return {};
        return {{text.find(":get:") == std::string::npos ? "OK" : "OK\r\nvalue\r\n"}};
    });
    IpcClient client(26, 1, OneSocketServedBy(server));
    ASSERT_TRUE(client.Start());

    EXPECT_TRUE(Await(client.GetValueAsync("answered", AsyncOptions{10s})).Ok());
    auto const begin = std::chrono::steady_clock::now();
    auto const result = Await(client.GetValueAsync("silent", AsyncOptions{200ms}));
    auto const took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(result.error, AsyncError::NoAnswer) << AsyncErrorText(result.error);
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 3s) << "the wait ran on to the earlier request's deadline";
    client.Stop();
}

// A socket's deadline timer stays set after an answer, for the socket's next request to take
// over. When that deadline runs out while the socket is idle, the timer is no longer set: the
// next request must set it for its own deadline, or that request never ends, and neither does
// any request queued behind it.
TEST(AsyncRequestSockets, ARequestAfterADeadlineThatRanOutWhileIdleEndsAtItsOwn)
{
    FakeUdpPeer server;
    server.SetScript(ValueUnlessSilent);
    auto options = OneSocketServedBy(server);
    options.asyncPoolSize = 2;
    IpcClient client(27, 1, options);
    ASSERT_TRUE(client.Start());

    // The first socket waits in vain; the second is answered at once, then idles past its 300 ms
    // deadline. The first one's end, due later, comes after that deadline has fired: the I/O
    // thread runs its timers in the order they fall due.
    auto marker = client.GetValueAsync("silent-marker", AsyncOptions{1200ms});
    EXPECT_TRUE(Await(client.GetValueAsync("answered", AsyncOptions{300ms})).Ok());
    EXPECT_EQ(Await(std::move(marker)).error, AsyncError::NoAnswer);

    // One unanswered request on each socket, whichever takes which.
    auto const begin = std::chrono::steady_clock::now();
    std::future<AsyncResult<std::string>> pending[] = {
        client.GetValueAsync("silent-1", AsyncOptions{200ms}),
        client.GetValueAsync("silent-2", AsyncOptions{200ms})};
    for (auto& future : pending) {
        auto const result = Await(std::move(future));
        EXPECT_EQ(result.error, AsyncError::NoAnswer) << AsyncErrorText(result.error);
    }
    auto const took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(Await(client.GetValueAsync("after")).value, "after-value");
    client.Stop();
}

// Only a datagram from the server's own address and port is its reply: a datagram from another
// loopback address is another process's, even when it comes from the server's port number. Both
// forms drop it with a record and go on waiting for the server's reply.
TEST(AsyncRequestSockets, AReplyFromAnotherAddressWithTheServersPortIsNoReply)
{
    FakeUdpPeer server;
    FakeUdpPeer impostor(server.Endpoint().port(), "127.0.0.2");
    server.SetScript([&impostor](Datagram const& datagram) -> std::vector<PeerReply> {
        auto replies = ValueUnlessSilent(datagram);
        if (datagram.text.find(":get:") == std::string::npos)
            return replies;
        // The forged reply is there before the server's own.
        impostor.SendTo("OK\r\nforged\r\n", datagram.source);
        for (auto& reply : replies)
            reply.delay = 100ms;
        return replies;
    });
    IpcClient client(28, 1, OneSocketServedBy(server));
    ASSERT_TRUE(client.Start());
    LogCapture capture;

    std::string value;
    EXPECT_TRUE(client.GetValue("blocking", value));
    EXPECT_EQ(value, "blocking-value");
    auto const result = Await(client.GetValueAsync("async"));
    EXPECT_TRUE(result.Ok()) << AsyncErrorText(result.error);
    EXPECT_EQ(result.value, "async-value");

    std::string const dropped = "Discarded reply from unexpected source 127.0.0.2:" +
                                std::to_string(server.Endpoint().port()) + ".";
    auto const messages = capture.Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), dropped), 2)
        << testing::PrintToString(messages);
    client.Stop();
}

// --- cancel and Stop ---------------------------------------------------------------------------

TEST_F(AsyncRequests, CancelAndStopEndEachPendingRequestOnceAndCloseEverySocket)
{
    FaultPlan plan;
    plan.onlyCommand = "get";
    plan.drop = true;
    server.SetFaults(plan);
    std::size_t const socketsBefore = OpenSockets();

    auto stopping = std::make_unique<IpcClient>(25, 1, Options(2, 3));
    ASSERT_TRUE(stopping->Start());
    server.ClearRequests();
    std::mutex mutex;
    std::map<int, std::vector<AsyncError>> results;
    auto const track = [&](int i) {
        return [&, i](AsyncResult<std::string> result) {
            std::lock_guard lock(mutex);
            results[i].push_back(result.error);
        };
    };
    // Two in flight (the pool), three queued; the sixth finds the queue full.
    std::vector<AsyncRequest> handles;
    for (int i = 0; i < 5; ++i)
        handles.push_back(stopping->GetValueAsync("Hostname", track(i), AsyncOptions{60s}));
    {
        // A refusal for a full queue is the application's to handle: the call says so in its
        // result, and writes no failure record.
        LogCapture capture;
        handles.push_back(stopping->GetValueAsync("Hostname", track(5), AsyncOptions{60s}));
        std::lock_guard lock(mutex);
        EXPECT_EQ(results[5], std::vector<AsyncError>{AsyncError::Busy});
        EXPECT_EQ(EngineFailures(capture), Strings{});
    }
    ASSERT_TRUE(server.WaitForRequests(2));
    handles[0].Cancel();  // in flight
    handles[4].Cancel();  // queued
    ASSERT_TRUE(WaitFor(
        [&] {
            std::lock_guard lock(mutex);
            return results.count(0) != 0 && results.count(4) != 0;
        },
        Bound));
    // The freed socket served the next in the queue.
    EXPECT_TRUE(server.WaitForRequests(3));

    ASSERT_TRUE(stopping->Stop());
    {
        std::lock_guard lock(mutex);
        std::map<int, std::vector<AsyncError>> const expected{
            {0, {AsyncError::Cancelled}}, {1, {AsyncError::Stopped}},   {2, {AsyncError::Stopped}},
            {3, {AsyncError::Stopped}},   {4, {AsyncError::Cancelled}}, {5, {AsyncError::Busy}}};
        EXPECT_EQ(results, expected);
    }
    EXPECT_EQ(OpenSockets(), socketsBefore);
    handles[1].Cancel();  // completed: nothing happens
    stopping.reset();
    handles[2].Cancel();  // the client has gone: nothing happens
}

// A cancel with no other to follow it ends its request, whether the request waits for a socket or
// is on one; the freed socket serves the next request, and the cancelled queued request never
// goes out.
TEST_F(AsyncRequests, OneCancelOnItsOwnEndsItsRequest)
{
    server.Answer("get:silent", std::nullopt);
    IpcClient single(31, 1, Options(1, 4));
    ASSERT_TRUE(single.Start());
    server.ClearRequests();

    auto onSocket = GetValueWithHandle(single, "silent", AsyncOptions{60s});
    auto queued = GetValueWithHandle(single, "silent-queued", AsyncOptions{60s});
    ASSERT_TRUE(server.WaitForRequest("get:silent"));

    queued.handle.Cancel();
    EXPECT_EQ(Await(std::move(queued.result)).error, AsyncError::Cancelled);
    onSocket.handle.Cancel();
    EXPECT_EQ(Await(std::move(onSocket.result)).error, AsyncError::Cancelled);

    EXPECT_EQ(Await(single.GetValueAsync("Hostname")).value, "orva-device");
    EXPECT_EQ(TakeRequests(), (Strings{"get:silent", "get:Hostname"}));
}

// --- where callbacks run -----------------------------------------------------------------------

TEST_F(AsyncRequests, CallbacksRunOnTheApplicationsLoopThroughTheExecutor)
{
    // Before the loop, so that it outlives the callbacks that signal it.
    Latch done;
    std::atomic<int> onLoop{0};
    Orva::Ipc::TestSupport::IoContextThread loop;
    std::thread::id loopThread;
    boost::asio::post(loop.Context(), [&] { loopThread = std::this_thread::get_id(); });
    auto executor = [&](std::function<void()> work) {
        boost::asio::post(loop.Context(), std::move(work));
    };
    IpcClient posted(26, 1, Options(8, 64, executor));
    ASSERT_TRUE(posted.Start());

    constexpr int Count = 20;
    for (int i = 0; i < Count; ++i) {
        posted.GetValueAsync("Hostname", [&](AsyncResult<std::string> result) {
            if (result.Ok() && std::this_thread::get_id() == loopThread)
                ++onLoop;
            done.Signal();
        });
    }
    ASSERT_TRUE(done.WaitFor(Count, Bound));
    EXPECT_EQ(onLoop.load(), Count);

    // Without an executor they run on the client's I/O thread, where a synchronous request of the
    // same client is refused at once, while an asynchronous one goes ahead.
    auto const chained = std::make_shared<std::promise<AsyncResult<std::string>>>();
    std::atomic<bool> refused{false};
    client.SetTrafficLedAsync([&, chained](AsyncResult<>) {
        std::string value;
        refused = !client.GetValue("Hostname", value);
        client.GetValueAsync("Hostname",
                             [chained](AsyncResult<std::string> r) { chained->set_value(r); });
    });
    EXPECT_EQ(Await(chained->get_future()).value, "orva-device");
    EXPECT_TRUE(refused.load());
}

// An executor that cannot take a completion (it throws, as one whose loop has gone would) must not
// lose it: the completion then runs where the request ended, still exactly once. Here every
// other hand-over throws, so that completions refused on the calling thread and completions of
// the I/O thread meet the throw as well as the loop.
TEST_F(AsyncRequests, AnExecutorThatThrowsStillGivesEachRequestItsOneCompletion)
{
    constexpr int Count = 20;
    // Before the loop and the client, so that they outlive every callback.
    std::vector<std::atomic<int>> completions(Count);
    Latch done;
    Orva::Ipc::TestSupport::IoContextThread loop;
    std::atomic<int> handed{0};
    auto executor = [&](std::function<void()> work) {
        if (++handed % 2 == 0)
            throw std::runtime_error("the loop has gone");
        boost::asio::post(loop.Context(), std::move(work));
    };
    IpcClient posted(32, 1, Options(8, 64, executor));
    auto const track = [&](int i) {
        return [&, i](AsyncResult<std::string>) {
            ++completions[static_cast<std::size_t>(i)];
            done.Signal();
        };
    };

    posted.GetValueAsync("Hostname", track(0));  // NotStarted, on this thread
    ASSERT_TRUE(posted.Start());
    posted.GetValueAsync("bad:key", track(1));  // Rejected, on this thread
    for (int i = 2; i < Count; ++i)
        posted.GetValueAsync("Hostname", track(i));
    ASSERT_TRUE(done.WaitFor(Count, Bound)) << done.Count() << " of " << Count;

    // Whatever the loop was given before this has run once this has.
    std::promise<void> drained;
    boost::asio::post(loop.Context(), [&] { drained.set_value(); });
    ASSERT_EQ(drained.get_future().wait_for(Bound), std::future_status::ready);
    for (int i = 0; i < Count; ++i)
        EXPECT_EQ(completions[static_cast<std::size_t>(i)].load(), 1) << "request " << i;
    EXPECT_GE(handed.load(), Count);
}

// --- a log sink that forwards through the client -----------------------------------------------

// A log sink may forward the client's records through the client's own LogAsync, on whichever
// thread a record is written: the forward goes out and succeeds. A forward that fails writes no
// record of its own, so that forwards cannot feed each other.
TEST_F(AsyncRequests, ALogSinkForwardsTheClientsRecordsThroughLogAsync)
{
    struct Forwards
    {
        std::mutex mutex;
        Strings messages;                          // in the order the sink saw them
        std::map<std::string, AsyncError> result;  // of each message's forward
        Latch done;
    };
    auto const forwards = std::make_shared<Forwards>();
    struct SinkScope
    {
        QorLogLevel previous = QorGetLogLevel();
        ~SinkScope()
        {
            QorSetLogSink({});
            QorSetLogLevel(previous);
        }
    } const scope;
    QorSetLogLevel(QorLogLevelError);
    QorSetLogSink([forwards, this](QorLogLevel, std::string_view message, std::string_view,
                                   std::string_view file, int) {
        if (file != "IpcClient")
            return;
        std::string const text(message);
        {
            std::lock_guard lock(forwards->mutex);
            forwards->messages.push_back(text);
        }
        client.LogAsync(3, "@" + text, [forwards, text](AsyncResult<> result) {
            {
                std::lock_guard lock(forwards->mutex);
                forwards->result[text] = result.error;
            }
            forwards->done.Signal();
        });
    });
    std::string const refusedKey = "[21] GetValue refused key 'bad:key': it holds ':', CR or LF.";
    std::string const notForwarded =
        "[21] GetValue refused key 'full:key': it holds ':', CR or LF.";
    server.Answer("get:refused", "ERROR refused");
    server.Answer("log:3:@" + notForwarded, "ERROR log full");

    // A record of the calling thread, and two of the I/O thread.
    std::string value;
    EXPECT_FALSE(client.GetValue("bad:key", value));
    EXPECT_EQ(Await(client.GetValueAsync("refused")).error, AsyncError::Refused);
    // A forward that the server refuses.
    EXPECT_FALSE(client.GetValue("full:key", value));
    ASSERT_TRUE(forwards->done.WaitFor(4, Bound)) << forwards->done.Count();

    std::string const notSuccessful =
        "[21] Send not successful (Command = 'orva:ipc:1.0:get:refused', Send Result = ERROR "
        "refused).";
    std::lock_guard lock(forwards->mutex);
    EXPECT_EQ(forwards->messages,
              (Strings{refusedKey, notSuccessful, "[21] Send failed.", notForwarded}));
    EXPECT_EQ(forwards->result,
              (std::map<std::string, AsyncError>{{refusedKey, AsyncError::None},
                                                 {notSuccessful, AsyncError::None},
                                                 {"[21] Send failed.", AsyncError::None},
                                                 {notForwarded, AsyncError::Refused}}));
    auto const requests = server.Requests();
    for (auto const& message : {refusedKey, notSuccessful, notForwarded})
        EXPECT_EQ(std::count(requests.begin(), requests.end(), "log:3:@" + message), 1) << message;
}

// --- the test kit ------------------------------------------------------------------------------

TEST(MockIpcClientAsync, AnswersBothFormsThroughTheSubmitMethod)
{
    using testing::_;
    Testing::MockIpcClient mock;
    AsyncResult<std::string> answer;
    answer.reply = "OK\r\nx\r\n";
    answer.value = "x";
    EXPECT_CALL(mock, SubmitGetValue("Hostname", _, _))
        .Times(2)
        .WillRepeatedly(Testing::CompleteWith(answer));
    IIpcClient const& client = mock;
    std::string seen;
    client.GetValueAsync("Hostname", [&](AsyncResult<std::string> r) { seen = r.value; });
    EXPECT_EQ(seen, "x");
    EXPECT_EQ(client.GetValueAsync("Hostname").get().value, "x");
}

}  // namespace
