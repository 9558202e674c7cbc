// UdpListener on loopback: delivery on its worker in arrival order, the bound on what it takes
// in, datagrams longer than its buffer, answers to the source, its records, and what Start and
// Stop leave behind.
#include <UdpProtocol.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "DatagramRecorder.h"
#include "FakeUdpPeer.h"
#include "IoContextThread.h"
#include "LogCapture.h"
#include "ProcessState.h"
#include "RecordMatchers.h"
#include "WaitFor.h"

namespace {

using namespace Orva::Ipc;
using namespace Orva::Ipc::TestSupport;
using namespace std::chrono_literals;
using boost::asio::ip::udp;
using Texts = std::vector<std::string>;

constexpr char const* MulticastGroup = "239.255.0.1";

bool CanJoinGroup(std::string const& group)
{
    boost::asio::io_context context;
    udp::socket probe(context, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    boost::system::error_code error;
    probe.set_option(boost::asio::ip::multicast::join_group(boost::asio::ip::make_address(group)),
                     error);
    return !error;
}

class UdpListenerTest : public ::testing::Test
{
protected:
    ::testing::AssertionResult Recorded(std::string const& message, std::string const& function)
    {
        return HasRecord(log, {QorLogLevelError, message, function, "UdpProtocol"});
    }

    bool EventuallyRecorded(std::string const& message, std::string const& function)
    {
        return WaitFor([&] { return static_cast<bool>(Recorded(message, function)); });
    }

    LogCapture log;
    IoContextThread io;
    FakeUdpPeer peer;
    DatagramRecorder delivered;
    DatagramRecorder others;
    UdpListener listener{io.Context(), "127.0.0.1", 0, false};
    udp::endpoint const local = listener.Socket().local_endpoint();
};

TEST_F(UdpListenerTest, DeliversInArrivalOrderOneAtATimeOnItsWorker)
{
    std::mutex mutex;
    std::condition_variable condition;
    bool released = false;
    Latch entered;
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    std::vector<std::string> threadNames;
    UdpListener slow(io.Context(), "127.0.0.1", 0, false);
    auto const to = slow.Socket().local_endpoint();
    slow.Start(
        [&](std::string&& text, udp::endpoint const& source) {
            int const now = ++inside;
            mostInside = std::max(mostInside.load(), now);
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            {
                std::unique_lock lock(mutex);
                threadNames.emplace_back(name);
                // The first callback holds the worker while the next datagrams arrive.
                condition.wait_for(lock, 5s, [&] { return released; });
            }
            --inside;
            delivered.Record(std::move(text), source);
            entered.Signal();
        },
        0ms);

    peer.SendTo("1", to);
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard lock(mutex);
        return !threadNames.empty();
    }));
    peer.SendTo("2", to);
    peer.SendTo("3", to);
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    condition.notify_all();

    ASSERT_TRUE(entered.WaitFor(3));
    EXPECT_EQ(delivered.Texts(), (Texts{"1", "2", "3"}));
    EXPECT_EQ(mostInside, 1);
    EXPECT_EQ(threadNames, (Texts{"UdpListenerQueu", "UdpListenerQueu", "UdpListenerQueu"}));
    auto const threads = delivered.Threads();
    EXPECT_TRUE(std::all_of(threads.begin(), threads.end(),
                            [&](auto const& id) { return id == threads[0]; }));
    EXPECT_NE(threads[0], io.ThreadId());
}

TEST_F(UdpListenerTest, AnswersTheSourceFromItsCallback)
{
    listener.Start(
        [this](std::string&& text, udp::endpoint const& source) {
            delivered.Record(text, source);
            listener.Send("OK " + text, source);
        },
        0ms);

    peer.SendTo("event", local);

    ASSERT_TRUE(peer.WaitForReceived(1));
    EXPECT_EQ(peer.Received()[0].text, "OK event");
    EXPECT_EQ(peer.Received()[0].source, local);
    EXPECT_EQ(delivered.Datagrams()[0].source, peer.Endpoint());
}

// A datagram that does not fit the buffer never reaches the data callback, not even its first
// 1000 bytes: the cut-datagram callback hears of it in its place in the arrival order.
TEST_F(UdpListenerTest, SkipsEmptyDatagramsAndNeverDeliversOneLongerThanTheBuffer)
{
    struct Case
    {
        char const* name;
        Texts sent;
        Texts delivered;  // "cut <length>" where the cut-datagram callback was told
    };
    Case const cases[] = {
        {"0 bytes, then data", {"", "after"}, {"after"}},
        {"exactly the buffer", {std::string(1000, 'w')}, {std::string(1000, 'w')}},
        {"one byte more",
         {"before", std::string(1001, 'c'), "after"},
         {"before", "cut 1001", "after"}},
        {"1500 bytes", {std::string(1500, 'd'), "after"}, {"cut 1500", "after"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        DatagramRecorder got;
        UdpListener fresh(io.Context(), "127.0.0.1", 0, false);
        fresh.Start(got.Callback(), 0ms, [&](std::size_t length, udp::endpoint const& source) {
            got.Record("cut " + std::to_string(length), source);
        });
        for (auto const& text : c.sent)
            peer.SendTo(text, fresh.Socket().local_endpoint());

        ASSERT_TRUE(got.WaitFor(c.delivered.size()));
        EXPECT_EQ(got.Texts(), c.delivered);
        for (auto const& text : got.Texts()) {
            if (text.rfind("cut ", 0) != 0)
                continue;
            EXPECT_TRUE(Recorded("Datagram of " + text.substr(4) + " bytes from " +
                                     peer.Endpoint().address().to_string() + ":" +
                                     std::to_string(peer.Endpoint().port()) +
                                     " is longer than the 1000-byte buffer: not delivered.",
                                 "OnMessage"));
        }
    }
}

// With its worker stuck, the listener takes no more than its queue holds and leaves the rest to
// the kernel; once the worker catches up it takes them again, in order, with one record for the
// whole episode.
TEST_F(UdpListenerTest, FullQueueHoldsDatagramsInTheKernelUntilTheWorkerCatchesUp)
{
    // More than the queue and the callback hold, few enough that the kernel keeps them all.
    std::size_t const count = UdpListener::MaxQueuedMessages + 40;
    Hold stuck[2];
    Latch entered;
    DatagramRecorder got;
    UdpListener held(io.Context(), "127.0.0.1", 0, false);
    auto const to = held.Socket().local_endpoint();
    held.Start(
        [&](std::string&& text, udp::endpoint const& source) {
            // The first datagram of each episode holds the worker.
            std::size_t const number = std::stoul(text);
            if (number % count == 0) {
                entered.Signal();
                stuck[number / count].Wait(10s);
            }
            got.Record(std::move(text), source);
        },
        0ms);
    std::string const holdRecord =
        "Event queue full (256 datagrams): events held back until the worker catches up.";

    for (std::size_t episode = 0; episode < 2; ++episode) {
        SCOPED_TRACE(episode);
        // Sent in bursts that the listener takes off the socket before the next: all at once,
        // on a machine too busy to run its I/O thread, they would overflow the kernel's buffer
        // before the queue even filled. Once the queue is full, what follows stays in the kernel.
        for (std::size_t i = episode * count; i < (episode + 1) * count; ++i) {
            peer.SendTo(std::to_string(i), to);
            if ((i + 1) % 32 != 0)
                continue;
            EXPECT_TRUE(WaitFor([&] {
                return QueuedBytes(to.port()) == 0 ||
                       static_cast<bool>(Recorded(holdRecord, "HandleReceive"));
            }));
        }
        ASSERT_TRUE(entered.WaitFor(static_cast<int>(episode) + 1));
        EXPECT_TRUE(WaitFor([&] { return QueuedBytes(to.port()) > 0; }));
        EXPECT_TRUE(EventuallyRecorded(holdRecord, "HandleReceive"));
        stuck[episode].Release();

        ASSERT_TRUE(got.WaitFor((episode + 1) * count, 10s));
        // The episode ends when the worker finds the queue empty after its last callback; the
        // next one must not begin before, or it would be the same episode.
        EXPECT_TRUE(WaitFor([] { return ThreadsNamedAreAsleep("UdpListenerQueu"); }));
        auto const messages = log.Messages(QorLogLevelError);
        EXPECT_EQ(std::count(messages.begin(), messages.end(), holdRecord), 1);
        log.Clear();
    }
    Texts expected;
    for (std::size_t i = 0; i < 2 * count; ++i)
        expected.push_back(std::to_string(i));
    EXPECT_EQ(got.Texts(), expected);
}

TEST_F(UdpListenerTest, WithoutCallbackRecordsTheMessage)
{
    EXPECT_TRUE(listener.Start({}, 0ms));
    peer.SendTo("abc", local);
    EXPECT_TRUE(EventuallyRecorded("No function handler for message: abc", "OnMessage"));
}

TEST_F(UdpListenerTest, CallbackExceptionOfAnyKindIsRecordedAndTheNextMessageStillArrives)
{
    listener.Start(
        [this](std::string&& text, udp::endpoint const& source) {
            if (text == "bad")
                throw std::runtime_error("boom");
            if (text == "worse")
                throw 42;
            delivered.Record(std::move(text), source);
        },
        0ms, [](std::size_t, udp::endpoint const&) { throw "cut"; });

    peer.SendTo("bad", local);
    peer.SendTo("worse", local);
    peer.SendTo(std::string(1200, 'x'), local);
    peer.SendTo("good", local);

    ASSERT_TRUE(delivered.WaitFor(1));
    EXPECT_EQ(delivered.Texts(), Texts{"good"});
    EXPECT_TRUE(Recorded("STL exception calling 'pfnCallback' = boom", "OnMessage"));
    auto const messages = log.Messages(QorLogLevelError);
    EXPECT_EQ(
        std::count(messages.begin(), messages.end(), "Unknown exception calling 'pfnCallback'."),
        2);
}

TEST_F(UdpListenerTest, StartTwiceKeepsTheFirstCallback)
{
    EXPECT_TRUE(listener.Start(delivered.Callback(), 0ms));
    EXPECT_TRUE(listener.Start(others.Callback(), 0ms));

    peer.SendTo("event", local);

    ASSERT_TRUE(delivered.WaitFor(1));
    EXPECT_EQ(delivered.Texts(), Texts{"event"});
    EXPECT_TRUE(others.Texts().empty());
}

TEST_F(UdpListenerTest, BeforeStartRefusesToSendAndKeepsWhatArrives)
{
    EXPECT_FALSE(listener.Send("early", peer.Endpoint()));
    EXPECT_TRUE(Recorded("Socket not open or send to socket failed.", "Send"));
    peer.SendTo("queued", local);
    ASSERT_TRUE(WaitFor([&] { return listener.Socket().available() > 0; }));

    listener.Start(delivered.Callback(), 0ms);

    ASSERT_TRUE(delivered.WaitFor(1));
    EXPECT_EQ(delivered.Texts(), Texts{"queued"});
    // The refused datagram never left: the peer's first one is a later answer.
    EXPECT_TRUE(listener.Send("later", peer.Endpoint()));
    ASSERT_TRUE(peer.WaitForReceived(1));
    EXPECT_EQ(peer.Received()[0].text, "later");
}

TEST_F(UdpListenerTest, EmptyReplyLeavesAsAnEmptyDatagramButFails)
{
    listener.Start(delivered.Callback(), 0ms);

    EXPECT_FALSE(listener.Send("", peer.Endpoint()));

    EXPECT_TRUE(Recorded("Send to socket failed.", "Send"));
    ASSERT_TRUE(peer.WaitForReceived(1));
    EXPECT_EQ(peer.Received()[0].text, "");
}

// A stop the application asked for is no failure: on a device every clean shutdown would leave an
// error in the system log. The aborted receive ends with a trace alone, whichever thread gets
// there first.
TEST_F(UdpListenerTest, StopEndsReceivingWithoutAnErrorRecordAndRefusesLaterSends)
{
    listener.Start(delivered.Callback(), 0ms);

    EXPECT_TRUE(listener.Stop());

    EXPECT_TRUE(WaitFor([&] {
        return static_cast<bool>(
            HasRecord(log, {QorLogLevelTrace, "Receiving ended: the socket was closed.",
                            "HandleReceive", "UdpProtocol"}));
    }));
    EXPECT_EQ(log.Messages(QorLogLevelError), Texts{});
    EXPECT_FALSE(listener.IsOpen());
    EXPECT_FALSE(listener.Send("late", peer.Endpoint()));
    EXPECT_TRUE(Recorded("Socket not open or send to socket failed.", "Send"));
    EXPECT_TRUE(listener.Stop());
}

// Any other end of receiving is a failure and keeps its record: here the receive is aborted while
// the socket stays open, so no event would ever be heard again.
TEST_F(UdpListenerTest, AReceiveAbortedWhileTheSocketStaysOpenEndsReceivingWithARecord)
{
    listener.Start(delivered.Callback(), 0ms);

    // On the I/O thread, where the listener's own completions run.
    boost::asio::post(io.Context(), [this] { listener.Socket().cancel(); });

    auto const aborted =
        boost::asio::error::make_error_code(boost::asio::error::operation_aborted).message();
    EXPECT_TRUE(
        EventuallyRecorded("Error on receive message. Error code = " + aborted, "HandleReceive"));
    EXPECT_TRUE(listener.IsOpen());
    EXPECT_TRUE(listener.Stop());
}

// The worker takes a datagram off its queue and only then looks whether dispatch has ended; a
// Stop on another thread may begin in between. What the worker does next is OnMessage, the
// queue's consumer, called here as the worker would call it once it runs again: neither callback
// starts, and Stop counts both datagrams among those dropped unanswered.
TEST_F(UdpListenerTest, ADatagramTakenJustBeforeStopBeganStartsNoCallback)
{
    listener.Start(delivered.Callback(), 0ms, [&](std::size_t length, udp::endpoint const& source) {
        others.Record("cut " + std::to_string(length), source);
    });
    listener.Halt();
    listener.OnMessage({"taken", peer.Endpoint(), 0});
    listener.OnMessage({"", peer.Endpoint(), 1500});

    EXPECT_TRUE(listener.Stop());
    EXPECT_EQ(delivered.Texts(), Texts{});
    EXPECT_EQ(others.Texts(), Texts{});
    EXPECT_TRUE(Recorded("Listener stopped: 2 queued datagrams dropped unanswered.", "Stop"));
}

TEST_F(UdpListenerTest, HopLimitAbove255IsRecordedAndLeavesItWithoutAReceive)
{
    if (!CanJoinGroup(MulticastGroup))
        GTEST_SKIP() << "this machine cannot join " << MulticastGroup
                     << " on its default interface";
    DatagramRecorder got;
    UdpListener grouped(io.Context(), "127.0.0.1", 0, MulticastGroup, 300);
    auto const to = grouped.Socket().local_endpoint();

    EXPECT_TRUE(grouped.Start(got.Callback(), 0ms));

    EXPECT_TRUE(
        Recorded("STL exception has occurred = multicast hops value out of range", "Start"));
    EXPECT_TRUE(grouped.IsOpen());
    // Nothing reads the datagram until a receive is armed by hand.
    peer.SendTo("unheard", to);
    ASSERT_TRUE(WaitFor([&] { return grouped.Socket().available() > 0; }));
    EXPECT_TRUE(got.Texts().empty());
    grouped.StartReceive();
    ASSERT_TRUE(got.WaitFor(1));
    EXPECT_EQ(got.Texts(), Texts{"unheard"});
}

TEST(UdpListener, ConstructorThrowsWhenThePortIsTaken)
{
    boost::asio::io_context context;
    UdpListener first(context, "127.0.0.1", 0, false);
    auto const port = first.Socket().local_endpoint().port();

    EXPECT_THROW(UdpListener(context, "127.0.0.1", port, false), boost::system::system_error);
}

}  // namespace
