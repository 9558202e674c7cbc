// Leaving a port: the process-wide record of retired ports keeps a port that a request socket left
// from another request socket of this process while an answer may still reach it, and a socket
// that changed its port in place tells a datagram for the old port from its reply.
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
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

    // The copy first, then the reply; each receive only looks at its datagram.
    struct Expected
    {
        std::string bytes;
        ReplyRules::Verdict verdict;
    };
    Expected const expected[] = {{"copy", ReplyRules::Verdict::Stale},
                                 {"reply", ReplyRules::Verdict::Reply}};
    for (auto const& e : expected) {
        SCOPED_TRACE(e.bytes);
        ASSERT_TRUE(WaitFor([&] { return socket.available() > 0; }, 2s));
        char buffer[16] = {};
        udp::endpoint source;
        std::size_t const bytes =
            socket.receive_from(boost::asio::buffer(buffer), source, ReplyRules::ReceiveFlags);
        EXPECT_EQ(std::string(buffer, bytes), e.bytes);
        EXPECT_EQ(ReplyRules::TakeAndJudge(socket, {}, bytes, source, server.local_endpoint(), port,
                                           false),
                  e.verdict);
    }
    // Both were taken off the queue: a datagram looked at by nobody is gone.
    EXPECT_EQ(ReplyRules::TakeAndJudge(socket, {}, 5, server.local_endpoint(),
                                       server.local_endpoint(), port, false),
              ReplyRules::Verdict::Gone);
}

}  // namespace
