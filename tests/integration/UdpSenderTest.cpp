// UdpSender on loopback against a scripted peer: the exchange, its deadline, its records, and the
// answers it must not take for the reply to the request in hand.
#include <UdpProtocol.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "DatagramRecorder.h"
#include "FakeUdpPeer.h"
#include "IoContextThread.h"
#include "LogCapture.h"
#include "RecordMatchers.h"
#include "WaitFor.h"

namespace {

using namespace Orva::Ipc;
using namespace Orva::Ipc::Test;
using namespace std::chrono_literals;
using boost::asio::ip::udp;
using Texts = std::vector<std::string>;

// Room for a loaded machine or a sanitizer build on top of the time a wait must take.
constexpr auto Slack = 1500ms;

struct TimedResult
{
    bool result;
    std::chrono::milliseconds elapsed;
};

class UdpSenderTest : public ::testing::Test
{
protected:
    // Answers each request text with its replies; other texts get none.
    void Answer(std::map<std::string, std::vector<PeerReply>> replies)
    {
        peer.SetScript([replies = std::move(replies)](Datagram const& request) {
            auto found = replies.find(request.text);
            return found == replies.end() ? std::vector<PeerReply>{} : found->second;
        });
    }

    static TimedResult TimedSend(UdpSender& sender, std::string const& message,
                                 std::chrono::milliseconds timeout, bool multipleReplies = false)
    {
        auto const start = std::chrono::steady_clock::now();
        bool const result = sender.Send(message, timeout, multipleReplies, true);
        return {result, std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)};
    }

    ::testing::AssertionResult Recorded(std::string const& message, std::string const& function)
    {
        return HasRecord(log, {QorLogLevelError, message, function, "UdpProtocol"});
    }

    LogCapture log;
    IoContextThread io;
    FakeUdpPeer peer;
    DatagramRecorder replies;
    DatagramRecorder otherReplies;
    UdpSender sender{io.Context(), "127.0.0.1", peer.Endpoint().port()};
};

TEST(UdpSender, BindsLoopbackOnAPickedPortAndKeepsTheAddressAsGiven)
{
    boost::asio::io_context context;
    UdpSender sender(context, "", 1901);

    EXPECT_EQ(sender.GetLocalIpAddress(), "");
    EXPECT_EQ(sender.GetPort(), 1901);
    EXPECT_EQ(sender.Endpoint(), udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 1901));
    EXPECT_EQ(sender.ReceiveTimeout(), 15000ms);
    EXPECT_FALSE(sender.IsOpen());
    auto const local = sender.Socket().local_endpoint();
    EXPECT_EQ(local.address(), boost::asio::ip::make_address("127.0.0.1"));
    EXPECT_NE(local.port(), 0);

    EXPECT_THROW(UdpSender(context, "not an address", 1901), boost::system::system_error);
}

TEST_F(UdpSenderTest, HandsTheReplyToTheCallbackBeforeSendReturns)
{
    Answer({{"ping", {{"pong"}}}});
    ASSERT_TRUE(sender.Open(replies.Callback(), 0ms));

    EXPECT_TRUE(sender.Send("ping", 2s, false, true));

    // No waiting here: the callback has already run.
    ASSERT_EQ(replies.Texts(), Texts{"pong"});
    EXPECT_EQ(replies.Datagrams()[0].source, peer.Endpoint());
    EXPECT_EQ(replies.Threads()[0], io.ThreadId());
    auto const requests = peer.Received();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].text, "ping");
    EXPECT_EQ(requests[0].source, sender.Socket().local_endpoint());
}

TEST_F(UdpSenderTest, CutsLongRepliesToTheBufferAndIgnoresEmptyOnes)
{
    struct Case
    {
        char const* name;
        std::string reply;
        bool result;
        Texts delivered;
    };
    Case const cases[] = {
        {"1500 bytes", std::string(1500, 'r'), true, {std::string(1000, 'r')}},
        {"0 bytes", "", false, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Answer({{"ping", {{c.reply}}}});
        DatagramRecorder got;
        UdpSender local(io.Context(), "127.0.0.1", peer.Endpoint().port());
        ASSERT_TRUE(local.Open(got.Callback(), 0ms));

        EXPECT_EQ(local.Send("ping", 300ms, false, true), c.result);
        EXPECT_EQ(got.Texts(), c.delivered);
    }
}

// An empty datagram from the destination is no reply, but it must not stop the wait from hearing
// the reply that follows it; otherwise the request sits out its whole wait and fails.
TEST_F(UdpSenderTest, EmptyDatagramFromTheDestinationDoesNotEndTheWait)
{
    Answer({{"ping", {{""}, {"", 20ms}, {"pong", 50ms}}}});
    ASSERT_TRUE(sender.Open(replies.Callback(), 0ms));

    auto const send = TimedSend(sender, "ping", 5s);
    EXPECT_TRUE(send.result);
    EXPECT_LT(send.elapsed, 5s);
    EXPECT_EQ(replies.Texts(), Texts{"pong"});
}

TEST_F(UdpSenderTest, WaitsForTheGivenTimeOrTheStoredOneWhenGivenZero)
{
    struct Case
    {
        std::chrono::milliseconds given;
        std::chrono::milliseconds waited;
    };
    Case const cases[] = {{0ms, 250ms}, {120ms, 120ms}, {-5ms, 0ms}};
    ASSERT_TRUE(sender.Open(replies.Callback(), 250ms));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.given.count());
        auto const send = TimedSend(sender, "unanswered", c.given);
        EXPECT_FALSE(send.result);
        EXPECT_GE(send.elapsed, c.waited);
        EXPECT_LT(send.elapsed, c.waited + Slack);
    }
    EXPECT_TRUE(log.Records().empty());
}

TEST_F(UdpSenderTest, SendsOnlyWhileOpenAndCloseIsFinal)
{
    Answer({{"ping", {{"pong"}}}});
    EXPECT_FALSE(sender.Send("early", 2s, false, true));
    EXPECT_TRUE(Recorded("Socket not open or send to socket failed.", "Send"));

    ASSERT_TRUE(sender.Open(replies.Callback(), 0ms));
    EXPECT_FALSE(sender.UdpSocket::Open(otherReplies.Callback(), 0ms));
    EXPECT_TRUE(sender.Open(otherReplies.Callback(), 0ms));
    EXPECT_TRUE(sender.Send("ping", 2s, false, true));
    EXPECT_EQ(replies.Texts(), Texts{"pong"});
    EXPECT_TRUE(otherReplies.Texts().empty());
    // The refused datagram never left: the peer's first one is the later request.
    EXPECT_EQ(peer.Received()[0].text, "ping");

    EXPECT_TRUE(sender.Close());
    EXPECT_TRUE(sender.Close());
    EXPECT_TRUE(sender.Open(otherReplies.Callback(), 0ms));
    EXPECT_FALSE(sender.IsOpen());
    log.Clear();
    EXPECT_FALSE(sender.Send("late", 2s, false, true));
    EXPECT_TRUE(Recorded("Socket not open or send to socket failed.", "Send"));
}

TEST_F(UdpSenderTest, EmptyMessageLeavesAsAnEmptyDatagramButFails)
{
    ASSERT_TRUE(sender.Open(replies.Callback(), 0ms));

    EXPECT_FALSE(sender.Send("", 2s, false, true));

    EXPECT_TRUE(Recorded("Send to socket failed.", "Send"));
    ASSERT_TRUE(peer.WaitForReceived(1));
    EXPECT_EQ(peer.Received()[0].text, "");
}

TEST_F(UdpSenderTest, ReturnsOnceSentWhenNotWaitingOrWithoutCallback)
{
    struct Case
    {
        char const* name;
        bool withCallback;
        bool waitForReply;
    };
    Case const cases[] = {{"no wait asked", true, false}, {"no callback", false, true}};
    Answer({{"ping", {{"pong", 100ms}}}});
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        DatagramRecorder got;
        UdpSender local(io.Context(), "127.0.0.1", peer.Endpoint().port());
        ASSERT_TRUE(local.Open(c.withCallback ? got.Callback() : DatagramCallback{}, 0ms));
        peer.Clear();

        auto const start = std::chrono::steady_clock::now();
        EXPECT_TRUE(local.Send("ping", 3s, false, c.waitForReply));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
        EXPECT_TRUE(peer.WaitForReceived(1));
    }
}

TEST_F(UdpSenderTest, MultipleRepliesEachOpenAFreshWait)
{
    Answer({{"ping", {{"one"}, {"two", 60ms}, {"three", 120ms}}}});
    ASSERT_TRUE(sender.Open(replies.Callback(), 0ms));

    auto const send = TimedSend(sender, "ping", 300ms, true);

    EXPECT_TRUE(send.result);
    EXPECT_EQ(replies.Texts(), (Texts{"one", "two", "three"}));
    // The last reply leaves 120 ms after the request; a full wait follows it.
    EXPECT_GE(send.elapsed, 420ms);
    EXPECT_LT(send.elapsed, 420ms + Slack);

    // Without any reply the replies have simply ended.
    EXPECT_TRUE(sender.Send("unanswered", 100ms, true, true));
}

TEST_F(UdpSenderTest, IgnoresReplyFromAnotherPort)
{
    // Even an empty datagram from elsewhere must not end the wait.
    Answer({{"ping", {{"", 0ms, true}, {"intruder", 0ms, true}, {"pong", 100ms}}},
            {"alone", {{"intruder", 0ms, true}}}});
    ASSERT_TRUE(sender.Open(replies.Callback(), 0ms));

    EXPECT_TRUE(sender.Send("ping", 2s, false, true));
    EXPECT_EQ(replies.Texts(), Texts{"pong"});
    EXPECT_TRUE(Recorded("Discarded reply from unexpected source 127.0.0.1:" +
                             std::to_string(peer.OtherEndpoint().port()) + ".",
                         "HandleReceiveFrom"));

    // A wait that hears only the intruder runs to its deadline.
    auto const send = TimedSend(sender, "alone", 200ms);
    EXPECT_FALSE(send.result);
    EXPECT_GE(send.elapsed, 200ms);
    EXPECT_EQ(replies.Texts(), Texts{"pong"});
}

TEST_F(UdpSenderTest, DoesNotTakeAnEarlierAnswerForTheReply)
{
    struct Case
    {
        char const* name;
        bool firstWaits;
    };
    Case const cases[] = {{"late answer to a wait that timed out", true},
                          {"answer to a send that did not wait", false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Answer({{"first", {{"answer to first", c.firstWaits ? 300ms : 0ms}}},
                {"second", {{"answer to second"}}}});
        DatagramRecorder got;
        UdpSender local(io.Context(), "127.0.0.1", peer.Endpoint().port());
        ASSERT_TRUE(local.Open(got.Callback(), 0ms));

        EXPECT_EQ(local.Send("first", 100ms, false, c.firstWaits), !c.firstWaits);
        // The earlier answer now waits in the socket's receive queue.
        ASSERT_TRUE(WaitFor([&] { return local.Socket().available() > 0; }));

        EXPECT_TRUE(local.Send("second", 2s, false, true));
        EXPECT_EQ(got.Texts(), Texts{"answer to second"});
    }
}

TEST_F(UdpSenderTest, CallbackStillRunningAtTheDeadlineDoesNotSatisfyTheNextWait)
{
    // Shared by pointer: the peer's thread may still be inside Release when the test ends.
    auto const hold = std::make_shared<Hold>();
    Latch entered;
    // The second request lets the first reply's callback finish, while the second wait runs.
    peer.SetScript([hold](Datagram const& request) {
        if (request.text == "first")
            return std::vector<PeerReply>{{"answer to first"}};
        hold->Release();
        return std::vector<PeerReply>{};
    });
    UdpSender local(io.Context(), "127.0.0.1", peer.Endpoint().port());
    ASSERT_TRUE(local.Open(
        [&, hold](std::string&& text, udp::endpoint const& source) {
            replies.Record(std::move(text), source);
            entered.Signal();
            hold->Wait();
        },
        0ms));

    EXPECT_FALSE(local.Send("first", 200ms, false, true));
    ASSERT_EQ(entered.Count(), 1);

    auto const second = TimedSend(local, "second", 300ms);
    EXPECT_FALSE(second.result);
    EXPECT_GE(second.elapsed, 300ms);
    EXPECT_EQ(replies.Texts(), Texts{"answer to first"});
    hold->Release();
}

TEST_F(UdpSenderTest, CallbackExceptionIsRecordedAndTheWaitRunsOut)
{
    Answer({{"ping", {{"pong"}}}});
    UdpSender local(io.Context(), "127.0.0.1", peer.Endpoint().port());
    ASSERT_TRUE(local.Open(
        [](std::string&&, udp::endpoint const&) { throw std::runtime_error("boom"); }, 0ms));

    EXPECT_FALSE(local.Send("ping", 200ms, false, true));
    EXPECT_TRUE(Recorded("STL exception on calling 'pfnCallback': boom", "HandleReceiveFrom"));
}

TEST_F(UdpSenderTest, CompletionWithoutCallbackIsRecorded)
{
    ASSERT_TRUE(sender.Open({}, 0ms));
    sender.HandleReceiveFrom({}, 4);
    EXPECT_TRUE(Recorded("Callback function is null.", "HandleReceiveFrom"));
}

TEST_F(UdpSenderTest, BroadcastOptionAlsoAllowsAddressReuse)
{
    for (bool const broadcast : {false, true}) {
        SCOPED_TRACE(broadcast);
        UdpSender local(io.Context(), "127.0.0.1", peer.Endpoint().port());
        local.SetBroadcast(broadcast);
        ASSERT_TRUE(local.Open(replies.Callback(), 0ms));

        boost::asio::socket_base::broadcast broadcastOption;
        boost::asio::socket_base::reuse_address reuseOption;
        local.Socket().get_option(broadcastOption);
        local.Socket().get_option(reuseOption);
        EXPECT_EQ(broadcastOption.value(), broadcast);
        EXPECT_EQ(reuseOption.value(), broadcast);
    }
}

TEST_F(UdpSenderTest, CloseFromAnotherThreadEndsSendsWithoutAnError)
{
    Answer({{"waiting", {{"pong"}}}});
    ASSERT_TRUE(sender.Open(replies.Callback(), 0ms));
    std::atomic<int> sends{0};
    std::string thrown;
    std::thread sending([&] {
        try {
            // Alternate so that the close can meet a send, a discard, an armed receive or a cancel.
            while (sender.IsOpen()) {
                bool const waits = sends % 2 == 1;
                sender.Send(waits ? "waiting" : "quick", 200ms, false, waits);
                ++sends;
            }
        } catch (std::exception const& exception) {
            thrown = exception.what();
        }
    });
    ASSERT_TRUE(WaitFor([&] { return sends > 20; }));

    EXPECT_TRUE(sender.Close());
    sending.join();

    EXPECT_EQ(thrown, "");
}

}  // namespace
