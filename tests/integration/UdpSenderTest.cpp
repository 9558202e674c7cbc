// UdpSender on loopback against a scripted peer: the exchange, its deadline, its records, and the
// answers it must not take for the reply to the request in hand.
#include <UdpProtocol.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "UdpProtocol/ReplyRules.h"
#include "UdpProtocol/ReplyWait.h"
#include "UdpProtocol/RetiredSockets.h"

#include "DatagramRecorder.h"
#include "DescriptorLimit.h"
#include "FakeUdpPeer.h"
#include "IoContextThread.h"
#include "LogCapture.h"
#include "RecordMatchers.h"
#include "WaitFor.h"

namespace {

using namespace Orva::Ipc;
using namespace Orva::Ipc::TestSupport;
using namespace std::chrono_literals;
using boost::asio::ip::udp;
using Texts = std::vector<std::string>;

// Room for a loaded machine or a sanitizer build on top of the time a wait must take.
constexpr auto Slack = 1500ms;

// The descriptors the process has open now.
std::size_t OpenDescriptors()
{
    std::size_t count = 0;
    if (DIR* directory = ::opendir("/proc/self/fd")) {
        while (::readdir(directory) != nullptr)
            ++count;
        ::closedir(directory);
    }
    return count;
}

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
    // The next request leaves from another port, for a copy of the reply to find none.
    EXPECT_TRUE(sender.Send("ping", 2s, false, true));
    auto const requests = peer.Received();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].text, "ping");
    EXPECT_EQ(requests[0].source.address(), requests[1].source.address());
    EXPECT_NE(requests[0].source.port(), requests[1].source.port());
}

// The receive reports a datagram's real length: one that did not fit into the buffer fails its
// request at once instead of reaching the callback cut; one of exactly the buffer's size is whole.
TEST_F(UdpSenderTest, FailsARequestWhoseReplyIsLongerThanTheBufferAndTakesNoEmptyOneForIt)
{
    struct Case
    {
        char const* name;
        std::string reply;
        bool result;
        Texts delivered;
        char const* record;  // empty: none
    };
    Case const cases[] = {
        {"1000 bytes", std::string(1000, 'r'), true, {std::string(1000, 'r')}, ""},
        {"1001 bytes",
         std::string(1001, 'r'),
         false,
         {},
         "Discarded reply of 1001 bytes: longer than the 1000-byte receive buffer."},
        {"1500 bytes",
         std::string(1500, 'r'),
         false,
         {},
         "Discarded reply of 1500 bytes: longer than the 1000-byte receive buffer."},
        {"0 bytes", "", false, {}, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Answer({{"ping", {{c.reply}}}});
        DatagramRecorder got;
        UdpSender local(io.Context(), "127.0.0.1", peer.Endpoint().port());
        ASSERT_TRUE(local.Open(got.Callback(), 0ms));
        log.Clear();

        auto const send = TimedSend(local, "ping", c.reply.empty() ? 300ms : 5s);
        EXPECT_EQ(send.result, c.result);
        EXPECT_EQ(got.Texts(), c.delivered);
        EXPECT_LT(send.elapsed, c.reply.empty() ? 300ms + Slack : Slack);
        // The empty one names its source, which only the run knows.
        std::string const record = c.record != nullptr
                                       ? std::string(c.record)
                                       : "An empty datagram from the server 127.0.0.1:" +
                                             std::to_string(peer.Endpoint().port()) +
                                             ", which counts as no reply.";
        if (!record.empty())
            EXPECT_TRUE(Recorded(record, "HandleReceiveFrom"));
        else
            EXPECT_TRUE(log.Records().empty());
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

// An answer that its request no longer awaits lands inside the next request's wait, sent to the
// port the earlier request came from, just before the next request's own reply: the next request
// must get its own. Without the move to a fresh port it would read the earlier answer first.
TEST_F(UdpSenderTest, AnAnswerReachesOnlyTheWaitOfItsOwnRequest)
{
    struct Case
    {
        char const* name;
        bool firstWaits;
        bool multipleReplies;
        std::vector<PeerReply> firstReplies;  // sent at once; the late answer follows later
    };
    Case const cases[] = {
        {"answer to a send that did not wait", false, false, {}},
        {"late answer to a wait that timed out", true, false, {}},
        {"late answer after the last of several replies", true, true, {{"one"}}},
    };
    constexpr int rounds = 200;
    std::mutex mutex;
    udp::endpoint firstSource;  // guarded by mutex
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's replies are copied: the peer's thread reads them, and the hand-back through
        // a socket orders nothing that ThreadSanitizer can see.
        peer.SetScript([&, firstReplies = c.firstReplies](Datagram const& request) {
            std::lock_guard lock(mutex);
            if (request.text.rfind("first", 0) == 0) {
                firstSource = request.source;
                return firstReplies;
            }
            // The peer's own thread: SendTo sends at once, ahead of the reply below.
            peer.SendTo("late answer to " + request.text, firstSource);
            return std::vector<PeerReply>{{"answer to " + request.text}};
        });
        DatagramRecorder got;
        UdpSender local(io.Context(), "127.0.0.1", peer.Endpoint().port());
        ASSERT_TRUE(local.Open(got.Callback(), 0ms));

        int wrong = 0;
        for (int round = 0; round < rounds; ++round) {
            got.Clear();
            std::string const first = fmt::format("first {}", round);
            std::string const second = fmt::format("second {}", round);
            bool const firstResult = local.Send(first, 10ms, c.multipleReplies, c.firstWaits);
            bool const secondResult = local.Send(second, 2s, false, true);
            Texts expected;
            for (auto const& reply : c.firstReplies)
                expected.push_back(reply.text);
            expected.push_back("answer to " + second);
            // On a loaded machine the first request's own replies may miss its 10 ms wait and
            // are then dropped with its port; what must never happen is the late answer showing.
            Texts const withoutFirstReplies{"answer to " + second};
            bool const textsRight = got.Texts() == expected || got.Texts() == withoutFirstReplies;
            if (firstResult != (!c.firstWaits || c.multipleReplies) || !secondResult || !textsRight)
                ++wrong;
        }
        EXPECT_EQ(wrong, 0);
    }
    // The script wrote firstSource on the peer's thread, and the replies that followed order
    // nothing that ThreadSanitizer can see: taking the mutex orders those writes before this
    // frame's stack is reused by the fixture's destructors.
    peer.SetScript({});
    std::lock_guard const settled(mutex);
}

// Every request that may still be answered leaves its port behind, and the next request leaves
// from another one: after its reply (a copy may follow), after a wait without one, after a wait
// for several replies that ended with them, and without a wait. The sender keeps its socket
// object, and every descriptor it has is close-on-exec.
TEST_F(UdpSenderTest, LeavesThePortOfEveryRequestOnceItsWaitIsOver)
{
    struct Case
    {
        char const* name;
        char const* request;
        bool waitForReply;
        bool multipleReplies;
    };
    Case const cases[] = {
        {"reply came", "ping", true, false},
        {"wait timed out", "unanswered", true, false},
        {"several replies ended", "ping", true, true},
        {"did not wait", "ping", false, false},
        {"reply cut", "long", true, false},
        {"reply came again", "ping", true, false},
    };
    Answer({{"ping", {{"pong"}}}, {"long", {{std::string(1001, 'l')}}}});
    ASSERT_TRUE(sender.Open(replies.Callback(), 0ms));
    auto const* const socket = &sender.Socket();
    std::size_t sent = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        sender.Send(c.request, 50ms, c.multipleReplies, c.waitForReply);
        ASSERT_TRUE(peer.WaitForReceived(++sent));
        auto const requests = peer.Received();
        EXPECT_EQ(requests.back().source.address(), boost::asio::ip::make_address("127.0.0.1"));
        if (sent > 1) {
            EXPECT_NE(requests.back().source.port(), requests[sent - 2].source.port());
        }
        EXPECT_EQ(&sender.Socket(), socket);
        EXPECT_NE(::fcntl(sender.Socket().native_handle(), F_GETFD) & FD_CLOEXEC, 0);
    }

    // Close stays final: a request after it neither sends nor reopens anything.
    EXPECT_TRUE(sender.Close());
    EXPECT_FALSE(sender.Send("ping", 50ms, false, false));
    EXPECT_FALSE(sender.Socket().is_open());
}

// A move to a fresh port that fails leaves the socket on the port that the unanswered request's
// answer may still reach: no request may leave from there, not even one begun without blocking,
// until a move has been made.
TEST_F(UdpSenderTest, AfterAMoveThatFailedTheNextRequestLeavesOnlyFromAFreshPort)
{
    std::atomic<bool> failing{false};
    sender.SetSocketSetup([&](udp::socket&) {
        if (failing)
            throw std::runtime_error("no setup");
    });
    Answer({{"ping", {{"pong"}}}});
    ASSERT_TRUE(sender.Open(replies.Callback(), 0ms));
    auto const left = sender.Socket().local_endpoint().port();
    failing = true;
    EXPECT_FALSE(sender.Send("unanswered", 50ms, false, true));
    EXPECT_TRUE(Recorded("Could not move to a fresh port: no setup.", "Send"));
    ASSERT_TRUE(peer.WaitForReceived(1));

    ReplyWait wait;
    EXPECT_FALSE(wait.SendAndBeginWait(sender, "ping"));
    EXPECT_FALSE(sender.Send("ping", 2s, false, true));
    EXPECT_TRUE(Recorded("Request not sent: the socket still has an earlier port.", "Send"));
    EXPECT_FALSE(peer.WaitForReceived(2, 100ms));

    failing = false;
    EXPECT_TRUE(sender.Send("ping", 2s, false, true));
    ASSERT_TRUE(peer.WaitForReceived(2));
    EXPECT_NE(peer.Received()[1].source.port(), left);
    EXPECT_TRUE(ReplyRules::Retired(left));
}

// A port that a request socket of this process left lately may still receive an answer meant for
// that socket: the sender neither starts on one nor lets the port it leaves go unnoted.
TEST_F(UdpSenderTest, NeverSendsFromAPortThatARequestSocketLeftLately)
{
    Answer({{"ping", {{"pong"}}}});
    auto const taken = sender.Socket().local_endpoint().port();
    ReplyRules::Retire(taken, 10s);
    ASSERT_TRUE(sender.Open(replies.Callback(), 0ms));
    EXPECT_TRUE(sender.Send("ping", 2s, false, true));
    ASSERT_TRUE(peer.WaitForReceived(1));
    EXPECT_NE(peer.Received()[0].source.port(), taken);

    auto const waited = sender.Socket().local_endpoint().port();
    EXPECT_FALSE(sender.Send("unanswered", 50ms, false, true));
    EXPECT_TRUE(ReplyRules::Retired(waited));
    auto const unwaited = sender.Socket().local_endpoint().port();
    EXPECT_TRUE(sender.Send("quick", 0ms, false, false));
    EXPECT_TRUE(ReplyRules::Retired(unwaited));
}

// Another local process can flood the sender's port. The discard before a request reads only a
// bounded number of datagrams and then moves the socket to a port the flood has not found, so the
// request goes out at once and gets its reply there, whatever the flood does.
TEST_F(UdpSenderTest, FloodOnItsPortNeitherHoldsUpNorFailsARequest)
{
    Answer({{"ping", {{"pong"}}}});
    ASSERT_TRUE(sender.Open(replies.Callback(), 0ms));
    udp::endpoint const target = sender.Socket().local_endpoint();
    std::atomic<bool> flooding{true};
    std::atomic<long> flooded{0};
    std::vector<std::thread> flooders;
    for (int t = 0; t < 8; ++t)
        flooders.emplace_back([&] {
            boost::asio::io_context context;
            udp::socket socket(context,
                               udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
            // Batches of one-byte datagrams, so that the flood outpaces any reader.
            constexpr unsigned batch = 64;
            char byte = 'x';
            iovec part{&byte, 1};
            std::array<mmsghdr, batch> messages{};
            for (auto& message : messages) {
                message.msg_hdr.msg_name = const_cast<sockaddr*>(target.data());
                message.msg_hdr.msg_namelen = static_cast<socklen_t>(target.size());
                message.msg_hdr.msg_iov = &part;
                message.msg_hdr.msg_iovlen = 1;
            }
            // Bounded by count as well, should the flag never come.
            for (long i = 0; i < 1'000'000 && flooding; ++i) {
                int const sent = ::sendmmsg(socket.native_handle(), messages.data(), batch, 0);
                if (sent > 0)
                    flooded += sent;
            }
        });
    // The queue is full before the request comes.
    ASSERT_TRUE(WaitFor([&] { return flooded > 100000; }));

    auto const send = TimedSend(sender, "ping", 1s);
    flooding = false;
    for (auto& flooder : flooders)
        flooder.join();

    EXPECT_TRUE(send.result);
    EXPECT_EQ(replies.Texts(), Texts{"pong"});
    EXPECT_LT(send.elapsed, Slack);
    ASSERT_TRUE(peer.WaitForReceived(1));
    EXPECT_EQ(peer.Received()[0].text, "ping");
    EXPECT_TRUE(sender.Send("ping", 2s, false, true));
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

// Nothing a callback throws may leave the io_context's thread: the next request is served.
TEST_F(UdpSenderTest, CallbackExceptionIsRecordedAndTheWaitRunsOut)
{
    struct Case
    {
        char const* name;
        std::function<void()> fail;
        char const* record;
    };
    Case const cases[] = {
        {"standard", [] { throw std::runtime_error("boom"); },
         "STL exception on calling 'pfnCallback': boom"},
        {"not standard", [] { throw 42; }, "Unknown exception on calling 'pfnCallback'."},
    };
    Answer({{"ping", {{"pong"}}}, {"again", {{"pong"}}}});
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        UdpSender local(io.Context(), "127.0.0.1", peer.Endpoint().port());
        std::atomic<bool> failing{true};
        ASSERT_TRUE(local.Open(
            [&](std::string&&, udp::endpoint const&) {
                if (failing)
                    c.fail();
            },
            0ms));

        EXPECT_FALSE(local.Send("ping", 200ms, false, true));
        EXPECT_TRUE(Recorded(c.record, "HandleReceiveFrom"));
        failing = false;
        EXPECT_TRUE(local.Send("again", 2s, false, true));
    }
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

// The application's own options survive a move to a fresh port: the setup runs on every
// descriptor the sender configures, while an option set directly on Socket() goes with the old
// descriptor.
TEST_F(UdpSenderTest, SocketSetupIsAppliedToEveryFreshDescriptor)
{
    using TypeOfService = boost::asio::detail::socket_option::integer<IPPROTO_IP, IP_TOS>;
    auto const option = [this](auto value) {
        sender.Socket().get_option(value);
        return value.value();
    };
    Answer({{"ping", {{"pong"}}}});
    int setups = 0;
    sender.SetSocketSetup([&](udp::socket& socket) {
        ++setups;
        socket.set_option(boost::asio::socket_base::receive_buffer_size(20000));
    });
    ASSERT_TRUE(sender.Open(replies.Callback(), 0ms));
    int const configured = option(boost::asio::socket_base::receive_buffer_size());
    int const defaultTos = option(TypeOfService());
    sender.Socket().set_option(TypeOfService(0x10));
    auto const port = sender.Socket().local_endpoint().port();

    // Not waited for, so the socket moves.
    ASSERT_TRUE(sender.Send("quick", 0ms, false, false));
    ASSERT_NE(sender.Socket().local_endpoint().port(), port);

    EXPECT_EQ(setups, 2);
    EXPECT_EQ(option(boost::asio::socket_base::receive_buffer_size()), configured);
    EXPECT_EQ(option(TypeOfService()), defaultTos);
    EXPECT_TRUE(sender.Send("ping", 2s, false, true));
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

// A socket left after a wait without its answer stays bound for its window, so that the system
// cannot hand its port to another process while the answer may come. A flood of time-outs holds
// no more of them than the process's bound (a quarter of the descriptor limit here), and says so
// for the first ones closed early; each goes when its window passes, with no request to make it.
TEST_F(UdpSenderTest, LeftSocketsStayBoundForTheirWindowWithinABound)
{
    DescriptorLimit limit(64);
    ASSERT_TRUE(limit.Active());
    ASSERT_TRUE(sender.Open(replies.Callback(), 0ms));
    std::size_t const before = OpenDescriptors();
    std::size_t const bound = RetiredSockets::Bound();
    ASSERT_EQ(bound, 64u / RetiredSockets::LimitShare);
    std::size_t const timeouts = bound + 3;
    std::vector<std::uint16_t> left;
    auto const begin = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < timeouts; ++i) {
        left.push_back(sender.Socket().local_endpoint().port());
        EXPECT_FALSE(sender.Send("unanswered", 20ms, false, true));
    }
    // Within the window of the first one still held (a second, the shortest quarantine).
    ASSERT_LT(std::chrono::steady_clock::now() - begin, ReplyRules::ShortestQuarantine - 200ms);
    EXPECT_EQ(OpenDescriptors(), before + bound);
    EXPECT_EQ(RetiredSockets::HeldInProcess(), bound);
    std::size_t closedEarly = 0;
    for (auto const& message : log.Messages())
        closedEarly += message.rfind("Closed the socket left on port ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(closedEarly, timeouts - bound);
    EXPECT_TRUE(log.Contains(fmt::format(
        "Closed the socket left on port {} before its answer could come: {} left sockets are held "
        "in the process already. An answer still due there is lost, and the port may go to "
        "another process.",
        left.front(), bound)));
    // The latest port left is still bound here; nobody else can have it.
    udp::socket probe(io.Context(), udp::v4());
    boost::system::error_code error;
    probe.bind(udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), left.back()), error);
    EXPECT_EQ(error, boost::asio::error::address_in_use);
    probe.close();

    // Idle: the timer closes them all once their windows have passed, not earlier.
    ASSERT_TRUE(WaitFor([&] { return OpenDescriptors() == before; }, 3s));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, ReplyRules::ShortestQuarantine);
    EXPECT_EQ(RetiredSockets::HeldInProcess(), 0u);

    EXPECT_FALSE(sender.Send("unanswered", 20ms, false, true));
    EXPECT_EQ(OpenDescriptors(), before + 1);
    EXPECT_TRUE(sender.Close());
    EXPECT_EQ(OpenDescriptors(), before - 1);
}

}  // namespace
