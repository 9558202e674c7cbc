// What the sockets left after time-outs cost a client: they go when their window passes, with no
// request to make them go; a low descriptor limit still lets the requests out; and only the
// server's own answer lets one go early. Runs in the isolated network.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "IpcClient.h"
#include "UdpProtocol/ReplyRules.h"
#include "UdpProtocol/RetiredSockets.h"

#include "DescriptorLimit.h"
#include "FakeServer.h"
#include "LoadScale.h"
#include "LogCapture.h"
#include "WaitFor.h"

namespace {

using namespace std::chrono_literals;
using namespace Orva::Ipc;
using namespace Orva::Ipc::TestSupport;
using udp = boost::asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr auto ShortWait = 100ms;

// Answers the register, and of the rest what `answers` lets through.
template <typename Answers>
void AnswerOnly(FakeServer& server, Answers answers)
{
    server.SetScript([answers](std::string_view line) mutable {
        if (line.substr(0, 9) == "register:" || line.substr(0, 11) == "unregister:" ||
            answers(line))
            return std::vector<PeerReply>{{"OK\r\nvalue\r\n"}};
        return std::vector<PeerReply>{};
    });
}

IpcClientOptions ShortWaits()
{
    IpcClientOptions options;
    options.replyWait = ShortWait;
    return options;
}

bool PortIsFree(std::uint16_t port)
{
    boost::asio::io_context context;
    udp::socket probe(context, udp::v4());
    boost::system::error_code error;
    probe.bind({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    return !error;
}

// Limits the asynchronous requests in flight, so that a burst never meets a full queue.
class InFlight
{
public:
    explicit InFlight(std::size_t most) : most(most) {}
    void Enter()
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return count < most; });
        ++count;
    }
    // Notifies under the lock: the test may destroy this object as soon as the count is 0.
    void Leave()
    {
        std::lock_guard lock(mutex);
        --count;
        changed.notify_all();
    }
    bool WaitForNone(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [this] { return count == 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t most;
    std::size_t count = 0;
};

// After a burst of time-outs, synchronous and asynchronous, an idle client falls back to the
// descriptors it had after Start once one window has passed; before that its left sockets are
// still held.
TEST(HeldSockets, AnIdleClientFallsBackToItsDescriptorsAfterOneWindow)
{
    LogCapture quiet(QorLogLevelFatal);
    FakeServer server;
    AnswerOnly(server, [](std::string_view) { return false; });
    IpcClient client(42, 1, ShortWaits());
    ASSERT_TRUE(client.Start());
    std::size_t const afterStart = OpenDescriptorCount();

    InFlight inFlight(32);
    for (int i = 0; i < 200; ++i) {
        inFlight.Enter();
        client.GetValueAsync("lost", [&](AsyncResult<std::string> const&) { inFlight.Leave(); });
    }
    std::string value;
    for (int i = 0; i < 20; ++i)
        EXPECT_FALSE(client.GetValue("lost", value));
    ASSERT_TRUE(inFlight.WaitForNone(10s));
    auto const burstEnd = Clock::now();
    EXPECT_GT(RetiredSockets::HeldInProcess(), 0u);

    ASSERT_TRUE(WaitFor([] { return RetiredSockets::HeldInProcess() == 0; }, 3s));
    // Not before the window of the last one left: it was held for its answer until then.
    EXPECT_GE(Clock::now() - burstEnd, ReplyRules::ShortestQuarantine - 100ms);
    EXPECT_LE(OpenDescriptorCount(), afterStart + 2) << afterStart << " after Start";
}

// Under a limit of 64 descriptors, with 70% of the answers dropped, the left sockets stay within a
// quarter of the limit, and the requests still leave: at most 1% fail to be sent.
TEST(HeldSockets, UnderALowDescriptorLimitRequestsStillLeave)
{
    LogCapture quiet(QorLogLevelFatal);
    FakeServer server;
    std::atomic<unsigned> seen{0};
    AnswerOnly(server, [&seen](std::string_view) { return seen++ % 10 >= 7; });
    DescriptorLimit limit(64);
    ASSERT_TRUE(limit.Active());
    IpcClientOptions options = ShortWaits();
    options.replyWait = 50ms;
    options.asyncPoolSize = 16;
    IpcClient client(43, 1, options);
    ASSERT_TRUE(client.Start());

    std::size_t const requests = Scaled(1000);
    std::atomic<std::size_t> sendFailed{0}, answered{0}, unanswered{0};
    std::atomic<std::size_t> mostHeld{0};
    InFlight inFlight(48);
    Budget budget(60s);
    std::size_t made = 0;
    for (; made < requests && !budget.Expired(); ++made) {
        inFlight.Enter();
        client.GetValueAsync("key", [&](AsyncResult<std::string> const& result) {
            if (result.error == AsyncError::SendFailed)
                ++sendFailed;
            else if (result.error == AsyncError::NoAnswer)
                ++unanswered;
            else if (result.Ok())
                ++answered;
            std::size_t const held = RetiredSockets::HeldInProcess();
            for (std::size_t most = mostHeld;
                 held > most && !mostHeld.compare_exchange_weak(most, held);) {
            }
            inFlight.Leave();
        });
    }
    ASSERT_TRUE(inFlight.WaitForNone(10s));
    EXPECT_EQ(made, requests) << "the budget ran out";
    EXPECT_LE(sendFailed * 100, requests) << sendFailed << " of " << requests << " not sent";
    EXPECT_GT(answered, requests / 5);
    EXPECT_GT(unanswered, requests / 2);
    EXPECT_LE(mostHeld, 64u / RetiredSockets::LimitShare);
    RecordProperty("SendFailed", std::to_string(sendFailed));
}

// A datagram of another process on a left socket does not count as its answer: the socket stays
// held, and its port with it. The server's own late answer lets it go at the next look.
TEST(HeldSockets, OnlyTheServersAnswerLetsALeftSocketGoEarly)
{
    LogCapture quiet(QorLogLevelFatal);
    FakeServer server;
    AnswerOnly(server, [](std::string_view) { return false; });
    IpcClient client(44, 1, ShortWaits());
    ASSERT_TRUE(client.Start());
    auto const sourceOfLast = [&] { return server.RequestPeer().Received().back().source; };

    std::string value;
    EXPECT_FALSE(client.GetValue("first", value));
    udp::endpoint const left = sourceOfLast();
    FakeUdpPeer forger;
    forger.SendTo("OK\r\nforged\r\n", left);
    // The next time-out looks at the held sockets.
    EXPECT_FALSE(client.GetValue("second", value));
    EXPECT_FALSE(PortIsFree(left.port())) << "a forged datagram let the socket go";

    server.RequestPeer().SendTo("OK\r\nlate\r\n", left);
    EXPECT_FALSE(client.GetValue("third", value));
    EXPECT_TRUE(PortIsFree(left.port())) << "the server's answer came, nothing is awaited there";
}

}  // namespace
