// The client when its surroundings fail: the server vanishing and coming back, and Stop or
// destruction at every point of an exchange: while a reply is awaited, while a handler runs, from
// inside a handler, while requests keep coming. Nothing crashes or hangs, and every thread the
// client started is joined. Runs in the isolated network.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "IpcClient.h"
#include "IpcClient/protocol/WireFormat.h"

#include "EventFlooder.h"
#include "FakeServer.h"
#include "FaultyServer.h"
#include "LogCapture.h"
#include "ProcessState.h"
#include "RefusedSends.h"
#include "WaitFor.h"

namespace {

using namespace std::chrono_literals;
using namespace Orva::Ipc;
using namespace Orva::Ipc::TestSupport;
using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

constexpr auto ReplyWait = 15000ms;
constexpr auto Slack = 3000ms;
// Stop, and every call that Stop has ended, returns within this: far below a reply wait.
constexpr auto Prompt = 5000ms;

struct TimedRead
{
    bool read = false;
    std::string value;
    std::chrono::milliseconds elapsed{0};
};

TimedRead TimedGetValue(IpcClient& client, std::string const& key)
{
    TimedRead result;
    auto const begin = Clock::now();
    result.read = client.GetValue(key, result.value);
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
    return result;
}

std::chrono::milliseconds TimeOf(std::function<void()> const& action)
{
    auto const begin = Clock::now();
    action();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
}

// A server whose reply to "get:slow" takes 300 ms; every other request is answered "OK" at once.
void AnswerSlowly(FakeServer& server)
{
    server.SetScript([](std::string_view line) {
        if (line == "get:slow")
            return std::vector<PeerReply>{{ValueReply({"slow-value"}), 300ms}};
        if (line.substr(0, 4) == "get:")
            return std::vector<PeerReply>{{ValueReply({"value-of-" + std::string(line.substr(4)) +
                                                       "-long-enough-to-leave-the-small-buffer"})}};
        return std::vector<PeerReply>{{"OK"}};
    });
}

// What a handler did, read by the test under the lock: the hand-back through a socket is invisible
// to ThreadSanitizer.
struct HandlerLog
{
    void Note(std::string text)
    {
        std::lock_guard lock(mutex);
        notes.push_back(std::move(text));
    }

    Strings Notes()
    {
        std::lock_guard lock(mutex);
        return notes;
    }

    std::mutex mutex;
    Strings notes;
};

// --- the server vanishing ------------------------------------------------------------------------

// While nobody listens on the server's port a request is lost and costs its one reply wait; the
// request queued behind it goes out once that wait is over, and a server back on the port by then
// answers it. Events keep reaching the client throughout.
TEST(IpcClientFault, ServerThatVanishesCostsOneWaitAndServesAgainOnceBack)
{
    LogCapture quiet(QorLogLevelFatal);
    auto server = std::make_unique<FaultyServer>();
    // Counted with a server running, as at the end; the first thread a process starts may bring a
    // sanitizer's own along.
    std::size_t const threadsBefore = ThreadCount();
    {
        IpcClient client(70, 1);
        ASSERT_TRUE(client.Start());
        EXPECT_TRUE(TimedGetValue(client, "before").read);

        server.reset();
        auto const lostBefore = UdpCounter("NoPorts");
        TimedRead whileGone, queued;
        std::thread lost([&] { whileGone = TimedGetValue(client, "while-gone"); });
        // The kernel found no socket for it: the request is gone for good.
        ASSERT_TRUE(WaitFor([&] { return UdpCounter("NoPorts") > lostBefore; }));

        server = std::make_unique<FaultyServer>();
        std::thread waiting([&] { queued = TimedGetValue(client, "queued"); });
        EventFlooder events(Protocol::EventPort(70));
        events.Send("orva:ipc:1.0:meanwhile");
        EXPECT_TRUE(events.Collect(1));
        EXPECT_EQ(events.Answers(), Strings{"UNHANDLED"});
        lost.join();
        waiting.join();

        EXPECT_FALSE(whileGone.read);
        EXPECT_EQ(whileGone.value, "");
        EXPECT_GE(whileGone.elapsed, ReplyWait - 100ms);
        EXPECT_LT(whileGone.elapsed, ReplyWait + Slack);
        EXPECT_TRUE(queued.read);
        EXPECT_EQ(queued.value, FaultyServer::ValueOf("queued"));
        EXPECT_LT(queued.elapsed, ReplyWait + Slack);

        auto const after = TimedGetValue(client, "after");
        EXPECT_TRUE(after.read);
        EXPECT_LT(after.elapsed, Prompt);
    }
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threadsBefore; }));
}

// --- Stop and destruction ------------------------------------------------------------------------

// Stop takes its turn after the request in flight: that request gets its reply, then the client
// unregisters.
TEST(IpcClientStop, WhileAnotherThreadWaitsForAReplyLetsThatRequestFinishFirst)
{
    FakeServer server;
    AnswerSlowly(server);
    IpcClient client(71, 1);
    ASSERT_TRUE(client.Start());

    TimedRead slow;
    std::thread waiting([&] { slow = TimedGetValue(client, "slow"); });
    ASSERT_TRUE(server.WaitForRequests(2));
    bool stopped = false;
    EXPECT_LT(TimeOf([&] { stopped = client.Stop(); }), Prompt);
    waiting.join();

    EXPECT_TRUE(stopped);
    EXPECT_TRUE(slow.read);
    EXPECT_EQ(slow.value, "slow-value");
    EXPECT_EQ(server.Requests(), (Strings{"register:71:1971", "get:slow", "unregister:71"}));
    EXPECT_FALSE(TimedGetValue(client, "later").read);
}

// Sends `count` copies of `event` to client `id` and waits until its listener has taken them all
// off the socket, so that the ones its worker has not reached yet wait in the listener's queue.
void QueueEvents(FakeServer& server, int id, std::string const& event, int count)
{
    for (int i = 0; i < count; ++i)
        server.EventPeer().SendTo(
            event, {boost::asio::ip::address_v4::loopback(), Protocol::EventPort(id)});
    ASSERT_TRUE(WaitFor([&] { return QueuedBytes(Protocol::EventPort(id)) == 0; }));
}

// Stop from another thread waits for the handler that is running and drops the events queued
// behind it unanswered; once Stop has returned no handler starts, so that the application may
// free what its handlers use. The running handler's request after the unregister fails at once.
TEST(IpcClientStop, FromAnotherThreadWaitsForTheRunningHandlerAndStartsNoOther)
{
    LogCapture capture(QorLogLevelError);
    FakeServer server;
    std::size_t const threadsBefore = ThreadCount();
    Hold hold;
    Latch entered;
    std::atomic<int> starts{0};
    std::atomic<int> startsAfterStop{0};
    std::atomic<bool> handlerDone{false};
    std::atomic<bool> stopReturned{false};
    HandlerLog log;
    {
        IpcClient client(72, 1);
        client +=
            EventHandler{[&](IpcEventData& event) {
                             if (stopReturned)
                                 ++startsAfterStop;
                             if (++starts == 1) {
                                 entered.Signal();
                                 hold.Wait();
                                 std::string value;
                                 log.Note(fmt::format("request: {}", client.GetValue("k", value)));
                                 handlerDone = true;
                             }
                             event.handled = true;
                         },
                         "work"};
        ASSERT_TRUE(client.Start());
        QueueEvents(server, 72, "orva:ipc:1.0:work", 51);
        ASSERT_TRUE(entered.WaitFor(1));

        bool stopped = false;
        bool handlerDoneAtReturn = false;
        std::thread stopping([&] {
            stopped = client.Stop();
            handlerDoneAtReturn = handlerDone;
            stopReturned = true;
        });
        // The unregister has gone out: Stop is under way while the handler still runs.
        ASSERT_TRUE(server.WaitForRequests(2));
        hold.Release();
        stopping.join();
        EXPECT_TRUE(stopped);
        EXPECT_TRUE(handlerDoneAtReturn);
        EXPECT_FALSE(WaitFor([&] { return startsAfterStop > 0; }, 200ms));
    }
    EXPECT_EQ(starts.load(), 1);
    EXPECT_EQ(log.Notes(), Strings{"request: false"});
    EXPECT_EQ(server.Requests(), (Strings{"register:72:1972", "unregister:72"}));
    // The event whose handler was running is answered before the listener closes, none of the
    // queued ones.
    EXPECT_FALSE(server.EventPeer().WaitForReceived(2, 100ms));
    EXPECT_EQ(server.EventAnswers(), Strings{"OK"});
    EXPECT_TRUE(capture.Contains("Listener stopped: 50 queued datagrams dropped unanswered."));
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threadsBefore; }));
}

// Dispatch ends as Stop begins, not after its unregister: a handler that finishes while the
// unregister still waits for its reply is followed by none of the events queued behind it.
TEST(IpcClientStop, EndsDispatchBeforeItsUnregister)
{
    LogCapture capture(QorLogLevelError);
    FakeServer server;
    server.SetScript([](std::string_view line) {
        return std::vector<PeerReply>{{"OK", line == "unregister:73" ? 300ms : 0ms}};
    });
    Hold hold;
    Latch entered;
    std::atomic<int> starts{0};
    IpcClient client(73, 1);
    client += EventHandler{[&](IpcEventData& event) {
                               if (++starts == 1) {
                                   entered.Signal();
                                   hold.Wait();
                               }
                               event.handled = true;
                           },
                           "work"};
    ASSERT_TRUE(client.Start());
    QueueEvents(server, 73, "orva:ipc:1.0:work", 21);
    ASSERT_TRUE(entered.WaitFor(1));

    bool stopped = false;
    std::thread stopping([&] { stopped = client.Stop(); });
    ASSERT_TRUE(server.WaitForRequests(2));
    hold.Release();
    stopping.join();

    EXPECT_TRUE(stopped);
    EXPECT_EQ(starts.load(), 1);
    // Only the held event, finished before the socket closed, is answered.
    EXPECT_FALSE(server.EventPeer().WaitForReceived(2, 100ms));
    EXPECT_EQ(server.EventAnswers(), Strings{"OK"});
    EXPECT_TRUE(capture.Contains("Listener stopped: 20 queued datagrams dropped unanswered."));
}

// A callable whose copy blocks while armed: a subscription that copies it holds the handler lock
// for as long as the test wants.
struct SlowCopy
{
    Latch* copying;
    Hold* hold;
    std::shared_ptr<std::atomic<bool>> armed = std::make_shared<std::atomic<bool>>(false);

    SlowCopy(Latch* copying, Hold* hold) : copying(copying), hold(hold) {}
    SlowCopy(SlowCopy const& other) : copying(other.copying), hold(other.hold), armed(other.armed)
    {
        if (*armed) {
            copying->Signal();
            hold->Wait();
        }
    }
    void operator()(IpcEventData&) const {}
};

// An event that the listener let through before Stop began, but whose dispatch then waited for the
// handler lock (held by a subscription), starts no handler once Stop has begun.
TEST(IpcClientStop, StartsNoHandlerForAnEventThatWaitedForTheHandlerLock)
{
    FakeServer server;
    std::atomic<int> starts{0};
    IpcClient client(75, 1);
    client += EventHandler{[&](IpcEventData& event) {
                               ++starts;
                               event.handled = true;
                           },
                           "work"};
    ASSERT_TRUE(client.Start());

    Latch copying;
    Hold hold;
    SlowCopy const slow(&copying, &hold);
    EventHandler const late{slow, "other"};
    *slow.armed = true;
    std::thread subscribing([&] { client += late; });
    ASSERT_TRUE(copying.WaitFor(1));
    // The listener takes the event off the socket and hands it to the worker, which parses it
    // and waits for the handler lock.
    QueueEvents(server, 75, "orva:ipc:1.0:work", 1);

    bool stopped = false;
    std::thread stopping([&] { stopped = client.Stop(); });
    ASSERT_TRUE(WaitFor([&] {
        auto const requests = server.Requests();
        return std::find(requests.begin(), requests.end(), "unregister:75") != requests.end();
    }));
    hold.Release();
    subscribing.join();
    stopping.join();

    EXPECT_TRUE(stopped);
    EXPECT_EQ(starts.load(), 0);
    EXPECT_TRUE(server.EventAnswers().empty());
}

// A handler may stop its own client: the client unregisters once, the handler's event goes
// unanswered, no handler starts after it, the events queued behind it are dropped, and every
// later request fails at once.
TEST(IpcClientStop, FromInsideAHandler)
{
    LogCapture capture(QorLogLevelError);
    FakeServer server;
    std::size_t const threadsBefore = ThreadCount();
    Hold queued;
    Latch stopped;
    std::atomic<int> laterStarts{0};
    HandlerLog log;
    {
        IpcClient client(74, 1);
        client += EventHandler{[&](IpcEventData& event) {
                                   queued.Wait();
                                   log.Note(fmt::format("Stop returned {}", client.Stop()));
                                   stopped.Signal();
                                   event.handled = true;
                               },
                               "shutdown"};
        client += EventHandler{[&](IpcEventData& event) {
                                   ++laterStarts;
                                   event.handled = true;
                               },
                               "work"};
        ASSERT_TRUE(client.Start());
        QueueEvents(server, 74, "orva:ipc:1.0:shutdown", 1);
        QueueEvents(server, 74, "orva:ipc:1.0:work", 20);
        queued.Release();
        ASSERT_TRUE(stopped.WaitFor(1));
        EXPECT_EQ(log.Notes(), Strings{"Stop returned true"});
        EXPECT_FALSE(WaitFor([&] { return laterStarts > 0; }, 200ms));

        auto const later = TimedGetValue(client, "later");
        EXPECT_FALSE(later.read);
        EXPECT_LT(later.elapsed, Prompt);
        EXPECT_TRUE(client.Stop());
    }
    EXPECT_EQ(server.Requests(), (Strings{"register:74:1974", "unregister:74"}));
    EXPECT_FALSE(server.EventPeer().WaitForReceived(1, 100ms));
    EXPECT_TRUE(capture.Contains("Listener stopped: 20 queued datagrams dropped unanswered."));
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threadsBefore; }));
}

// A handler that stops the client while the application destroys it: two Stops at once, which
// must neither unregister twice nor bring the I/O thread down twice.
TEST(IpcClientStop, FromInsideAHandlerWhileTheApplicationDestroysTheClient)
{
    LogCapture quiet(QorLogLevelFatal);
    FakeServer server;
    std::size_t const threadsBefore = ThreadCount();
    Latch entered;
    HandlerLog log;
    auto client = std::make_unique<IpcClient>(75, 1);
    IpcClient& self = *client;
    self += EventHandler{[&](IpcEventData& event) {
                             entered.Signal();
                             log.Note(fmt::format("Stop returned {}", self.Stop()));
                             event.handled = true;
                         },
                         "shutdown"};
    ASSERT_TRUE(client->Start());
    server.EventPeer().SendTo("orva:ipc:1.0:shutdown",
                              {boost::asio::ip::address_v4::loopback(), 1975});
    ASSERT_TRUE(entered.WaitFor(1));
    EXPECT_LT(TimeOf([&] { client.reset(); }), Prompt);

    EXPECT_EQ(log.Notes(), Strings{"Stop returned true"});
    EXPECT_EQ(server.Requests(), (Strings{"register:75:1975", "unregister:75"}));
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threadsBefore; }));
}

// Start and Stop called at once from two threads: one wins and the other waits its turn or finds
// nothing to do. The client never stays registered, and no thread is left running.
TEST(IpcClientStop, AtTheSameTimeAsStartOneOfThemWins)
{
    LogCapture quiet(QorLogLevelFatal);
    FakeServer server;
    std::size_t const threadsBefore = ThreadCount();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        server.ClearRequests();
        bool started = false;
        bool stopped = false;
        {
            IpcClient client(98, 1);
            Hold go;
            std::thread starting([&] {
                go.Wait();
                started = client.Start();
            });
            std::thread stopping([&] {
                go.Wait();
                stopped = client.Stop();
            });
            go.Release();
            starting.join();
            stopping.join();
            EXPECT_TRUE(stopped);
        }
        // Start succeeded before or after Stop (which then unregistered, or the destructor did),
        // or failed to send because Stop had closed the sender first.
        Strings const expected = started ? Strings{"register:98:1998", "unregister:98"} : Strings{};
        ASSERT_TRUE(server.WaitForRequests(expected.size()));
        EXPECT_EQ(server.Requests(), expected);
    }
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threadsBefore; }));
}

// A handler still sending requests while its client is destroyed from another thread: the
// destruction waits for it, and its requests fail cleanly on a client that is still whole.
TEST(IpcClientStop, DestructionWhileAHandlerKeepsSendingRequests)
{
    LogCapture quiet(QorLogLevelFatal);
    FakeServer server;
    AnswerSlowly(server);
    std::size_t const threadsBefore = ThreadCount();
    Latch entered;
    HandlerLog log;
    auto client = std::make_unique<IpcClient>(76, 1);
    IpcClient& self = *client;
    self += EventHandler{[&](IpcEventData& event) {
                             // A long value first, so that the client's reply buffer no longer fits in place.
                             std::string value;
                             log.Note(fmt::format("before: {}", self.GetValue("first", value)));
                             entered.Signal();
                             // Keeps going once the destruction is under way (its unregister is the third request),
                             // until well after it has closed the client's sockets.
                             server.WaitForRequests(3);
                             int succeeded = 0;
                             for (int i = 0; i < 20000; ++i)
                                 succeeded += self.GetValue(fmt::format("during-{}", i), value) ? 1
                                                                                                : 0;
                             log.Note(fmt::format("succeeded {} of 20000", succeeded));
                             event.handled = true;
                         },
                         "work"};
    ASSERT_TRUE(client->Start());
    server.EventPeer().SendTo("orva:ipc:1.0:work", {boost::asio::ip::address_v4::loopback(), 1976});
    ASSERT_TRUE(entered.WaitFor(1));
    EXPECT_LT(TimeOf([&] { client.reset(); }), Prompt);

    Strings const notes = log.Notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], "before: true");
    EXPECT_EQ(notes[1].substr(0, 10), "succeeded ");
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threadsBefore; }));
}

// The system refuses every send of the thread that uses the client (as a packet filter rule
// against the server's port would): requests fail with a record naming the error instead of
// throwing, and destruction, whose unregister is refused too, still closes both sockets and joins
// every thread instead of ending the process.
TEST(IpcClientStop, RefusedSendsNeitherThrowNorKeepDestructionFromClosingEverything)
{
    FakeServer server;
    LogCapture capture(QorLogLevelError);
    std::size_t const threadsBefore = ThreadCount();
    auto client = std::make_unique<IpcClient>(97, 1);
    ASSERT_TRUE(client->Start());

    bool refusing = false;
    bool read = true;
    std::string value = "unset";
    std::thread refused([&] {
        refusing = RefuseSendsOnThisThread();
        if (!refusing)
            return;
        read = client->GetValue("Name", value);
        client.reset();
    });
    refused.join();
    if (!refusing) {
        client.reset();
        GTEST_SKIP() << "the platform cannot refuse the sends of one thread";
    }

    EXPECT_FALSE(read);
    EXPECT_EQ(value, "unset");
    auto const engine = [&] {
        Strings messages;
        for (auto const& record : capture.Records())
            if (record.file == "IpcClient")
                messages.push_back(record.message);
        return messages;
    }();
    ASSERT_GE(engine.size(), 4u);
    EXPECT_EQ(engine[0], "[97] Send failed (Command = 'orva:ipc:1.0:get:Name', Error = send_to: "
                         "Operation not permitted).");
    EXPECT_EQ(engine[1], "[97] Send failed.");
    EXPECT_EQ(engine[2], "[97] Send failed (Command = 'orva:ipc:1.0:unregister:97', Error = "
                         "send_to: Operation not permitted).");
    EXPECT_EQ(engine[3], "[97] Send unregister command 'unregister:97'failed.");
    EXPECT_EQ(server.Requests(), Strings{"register:97:1997"});
    // Both sockets are gone: their ports can be bound again.
    boost::asio::io_context context;
    EXPECT_NO_THROW(boost::asio::ip::udp::socket(
        context, {boost::asio::ip::address_v4::loopback(), Protocol::EventPort(97)}));
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threadsBefore; }));
}

// Stop while other threads keep sending: a request that gets in after the unregister is ended by
// the closing socket instead of sitting out its reply wait, and every later one fails at once.
TEST(IpcClientStop, WhileOtherThreadsKeepSendingRequests)
{
    LogCapture quiet(QorLogLevelFatal);
    FaultyServer server;
    std::size_t const threadsBefore = ThreadCount();
    constexpr int senders = 6;
    constexpr int rounds = 20;
    std::atomic<long long> slowest{0};
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        IpcClient client(77 + round, 1);
        ASSERT_TRUE(client.Start());
        std::atomic<int> done{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < senders; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 10000; ++i) {
                    auto const read = TimedGetValue(client, fmt::format("k~{}~{}", t, i));
                    slowest = std::max<long long>(slowest, read.elapsed.count());
                    ++done;
                    if (!read.read)
                        return;
                }
            });
        ASSERT_TRUE(WaitFor([&] { return done > 20; }));
        bool stopped = false;
        EXPECT_LT(TimeOf([&] { stopped = client.Stop(); }), Prompt);
        EXPECT_TRUE(stopped);
        for (auto& thread : threads)
            thread.join();
        // A round that went wrong costs a reply wait; one is enough to tell.
        ASSERT_LT(slowest.load(), Prompt.count());
    }
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threadsBefore; }));
}

}  // namespace
