// Leaving a port: the process-wide record of retired ports keeps a port that a request socket left
// from another request socket of this process while an answer may still reach it, and a socket
// that changed its port in place tells a datagram for the old port from its reply.
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/buffer.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "UdpProtocol/ReplyRules.h"

#include "PortRange.h"
#include "WaitFor.h"

namespace {

using namespace std::chrono_literals;
using namespace Orva::Ipc;
using namespace Orva::Ipc::TestSupport;
using boost::asio::ip::udp;

std::uint16_t PortOf(udp::socket const& socket)
{
    return socket.local_endpoint().port();
}

TEST(RetiredPorts, ARetiredPortIsRefusedUntilItsWindowHasPassed)
{
    constexpr std::uint16_t port = 45001;
    EXPECT_FALSE(ReplyRules::Retired(port));
    ReplyRules::Retire(port, 50ms);
    EXPECT_TRUE(ReplyRules::Retired(port));
    // A shorter window later does not shorten it; a zero one records nothing.
    ReplyRules::Retire(port, 1ms);
    ReplyRules::Retire(45002, 0ms);
    EXPECT_FALSE(ReplyRules::Retired(45002));
    EXPECT_TRUE(WaitFor([&] { return !ReplyRules::Retired(port); }, 2s));

    struct Case
    {
        std::chrono::milliseconds wait;
        std::chrono::milliseconds window;
    };
    Case const cases[] = {{0ms, ReplyRules::ShortestQuarantine},
                          {200ms, ReplyRules::ShortestQuarantine},
                          {15000ms, 15000ms},
                          {std::chrono::milliseconds::max(), ReplyRules::LongestQuarantine}};
    for (auto const& c : cases)
        EXPECT_EQ(ReplyRules::QuarantineFor(c.wait), c.window) << c.wait.count();
}

std::uint32_t fakeNow = 0;
std::uint32_t FakeTick()
{
    return fakeNow;
}

// The record's clock counts milliseconds in 32 bits: it passes 2^31 after 24.9 days and wraps
// after 49.7. A port never retired, or retired long ago, must stay free at any reading of it, and
// a window must hold across the wrap.
TEST(RetiredPorts, TheRecordHoldsAtAndAcrossTheWrapsOfItsClock)
{
    constexpr auto Longest = ReplyRules::LongestQuarantine;
    constexpr std::uint32_t Half = 1u << 31;
    constexpr std::uint32_t Top = 0xffffffffu;
    auto const record = std::make_unique<RetiredPorts>(&FakeTick);
    auto const retiredAt = [&](std::uint16_t port, std::uint32_t now) {
        fakeNow = now;
        return record->Retired(port, Longest);
    };
    // Never retired, wherever the clock stands: just past half its range, just before the wrap.
    for (std::uint32_t now : {0u, Half - 1, Half + 5, Top - 1000, Top})
        EXPECT_FALSE(retiredAt(1, now)) << now;

    // A window that crosses the wrap: ends at 40.
    fakeNow = Top - 9;
    record->Retire(2, 50ms, Longest);
    for (std::uint32_t now : {Top - 9, Top, 0u, 39u})
        EXPECT_TRUE(retiredAt(2, now)) << now;
    EXPECT_FALSE(retiredAt(2, 40));

    // Retired at 1000 for a second, then not asked about until the clock is half or most of the
    // way round: free, and retired again when left again.
    for (std::uint32_t later : {Half + 5, Top - 100000}) {
        SCOPED_TRACE(later);
        std::uint16_t const port = later == Half + 5 ? 3 : 4;
        fakeNow = 1000;
        record->Retire(port, 1000ms, Longest);
        EXPECT_FALSE(retiredAt(port, 2000 + later));
        record->Retire(port, 1000ms, Longest);
        EXPECT_TRUE(retiredAt(port, 2000 + later + 999));
        EXPECT_FALSE(retiredAt(port, 2000 + later + 1000));
    }
    // A window left long ago does not keep a new one from being noted, unasked meanwhile.
    fakeNow = 1000;
    record->Retire(5, 1000ms, Longest);
    fakeNow = 2000 + Half + 5;
    record->Retire(5, 1000ms, Longest);
    EXPECT_TRUE(retiredAt(5, 2000 + Half + 5 + 999));

    // A window is never longer than the longest, and never shortened by a shorter one.
    fakeNow = 7;
    record->Retire(6, 10 * Longest, Longest);
    record->Retire(6, 1ms, Longest);
    EXPECT_TRUE(retiredAt(6, 7 + static_cast<std::uint32_t>(Longest.count()) - 1));
    EXPECT_FALSE(retiredAt(6, 7 + static_cast<std::uint32_t>(Longest.count())));
}

// With the system down to three ephemeral ports, it hands a port given back out again at once;
// the record makes every fresh port and every change in place pass it by, and fails once all
// three are retired rather than hand out one of them.
TEST(RetiredPorts, FreshPortsAndChangesInPlacePassRetiredPortsByOrFail)
{
    NarrowedPortRange const range(46000, 46002);
    if (!range.Active())
        GTEST_SKIP() << "the range of ephemeral ports cannot be narrowed here";
    boost::asio::io_context io;
    auto const loopback = boost::asio::ip::address_v4::loopback();
    boost::system::error_code error;

    ReplyRules::Retire(46000, 10s);
    ReplyRules::Retire(46001, 10s);
    std::set<std::uint16_t> taken;
    for (int i = 0; i < 20; ++i) {
        auto fresh = ReplyRules::OpenFresh(io, loopback, error);
        ASSERT_FALSE(error) << error.message();
        taken.insert(PortOf(fresh));
    }
    EXPECT_EQ(taken, (std::set<std::uint16_t>{46002}));

    // On 46002, changing in place retires it; both others are retired, so nothing is left.
    auto socket = ReplyRules::OpenFresh(io, loopback, error);
    ASSERT_FALSE(error);
    std::uint16_t port = PortOf(socket);
    EXPECT_FALSE(ReplyRules::ChangePortInPlace(socket, loopback, port, 10s));
    EXPECT_TRUE(ReplyRules::Retired(46002));
    socket.close();
    auto none = ReplyRules::OpenFresh(io, loopback, error);
    EXPECT_EQ(error, boost::asio::error::address_in_use);
    EXPECT_FALSE(none.is_open());
}

// The system may match a copy of an answer to the socket before the socket changes its port, and
// queue it only after the queue has been emptied for the next request. Such a copy is here queued
// on purpose before the change and left there; it must not pass for the reply that follows.
TEST(RetiredPorts, ADatagramForThePortLeftIsNotTheReplyAfterAChangeInPlace)
{
    boost::asio::io_context io;
    auto const loopback = boost::asio::ip::address_v4::loopback();
    boost::system::error_code error;
    auto socket = ReplyRules::OpenFresh(io, loopback, error);
    ASSERT_FALSE(error) << error.message();
    udp::socket server(io, udp::endpoint(loopback, 0));
    std::uint16_t port = PortOf(socket);
    std::uint16_t const left = port;
    int const on = 1;
    if (::setsockopt(server.native_handle(), IPPROTO_IP, IP_RECVORIGDSTADDR, &on, sizeof on) != 0)
        GTEST_SKIP() << "this system does not tell where a datagram was sent (an emulator): "
                        "every move there takes a fresh socket";

    server.send_to(boost::asio::buffer(std::string("copy")), udp::endpoint(loopback, left));
    ASSERT_TRUE(WaitFor([&] { return socket.available() > 0; }, 2s));
    ASSERT_TRUE(ReplyRules::ChangePortInPlace(socket, loopback, port, 1s));
    ASSERT_NE(port, left);
    server.send_to(boost::asio::buffer(std::string("reply")), udp::endpoint(loopback, port));

    // The copy first, then the reply; each read takes one datagram with the port it was sent to.
    struct Expected
    {
        std::string bytes;
        ReplyRules::Verdict verdict;
        ReplyRules::Action action;
    };
    Expected const expected[] = {
        {"copy", ReplyRules::Verdict::Stale, ReplyRules::Action::WaitOn},
        {"reply", ReplyRules::Verdict::Reply, ReplyRules::Action::Deliver}};
    for (auto const& e : expected) {
        SCOPED_TRACE(e.bytes);
        ASSERT_TRUE(WaitFor([&] { return socket.available() > 0; }, 2s));
        unsigned char buffer[16] = {};
        ReplyRules::Facts facts;
        ReplyRules::ReadDatagram(socket, buffer, sizeof buffer, facts);
        ASSERT_FALSE(facts.error) << facts.error.message();
        EXPECT_EQ(std::string(reinterpret_cast<char const*>(buffer), facts.bytes), e.bytes);
        EXPECT_EQ(facts.sentTo, e.bytes == "copy" ? left : port);
        facts.destination = server.local_endpoint();
        facts.port = port;
        facts.waitOpen = true;
        auto const step = ReplyRules::Decide(facts);
        EXPECT_EQ(step.verdict, e.verdict);
        EXPECT_EQ(step.action, e.action);
    }
    // Both were taken off the queue.
    ReplyRules::Facts none;
    unsigned char buffer[16] = {};
    ReplyRules::ReadDatagram(socket, buffer, sizeof buffer, none);
    EXPECT_EQ(none.error, boost::asio::error::would_block);
}

}  // namespace
