// Subscription identifiers and the event source address, without sockets.
#include <cstdint>
#include <limits>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "IpcClient/IpcClientImpl.h"

namespace {

using namespace Orva::Ipc;

// Fills a table entry with a callback that does nothing. Only the keys of the table matter to
// these tests.
EventHandler Handler()
{
    return {[](IpcEventData&) {}, ""};
}

TEST(TakeSubscriptionId, CountsUpFromTheNextIdentifier)
{
    // With no live identifiers nothing is skipped: 1 and 2 are handed out and the counter is left
    // at 3, one past the last.
    HandlerTable handlers;
    std::uint32_t next = 1;
    EXPECT_EQ(TakeSubscriptionId(next, handlers), 1u);
    EXPECT_EQ(TakeSubscriptionId(next, handlers), 2u);
    EXPECT_EQ(next, 3u);
}

TEST(TakeSubscriptionId, AfterWrappingSkipsZeroAndLiveIdentifiers)
{
    // Identifiers 1, 2 and 4 are taken, which leaves 3 as the first gap after the wrap.
    HandlerTable handlers{{1, Handler()}, {2, Handler()}, {4, Handler()}};
    std::uint32_t next = std::numeric_limits<std::uint32_t>::max();

    // The largest value is still handed out; moving past it wraps the unsigned counter to 0.
    EXPECT_EQ(TakeSubscriptionId(next, handlers), std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(next, 0u);
    // Zero is passed over, 1 and 2 are live, so 3 is the answer.
    EXPECT_EQ(TakeSubscriptionId(next, handlers), 3u);
    // Taking an identifier does not enter it in the table; the caller does that. With 3 and 4 both
    // live, 5 is next.
    handlers.emplace(3, Handler());
    EXPECT_EQ(TakeSubscriptionId(next, handlers), 5u);
}

TEST(ToSockAddr, LaysOutFamilyPortAndAddress)
{
    boost::asio::ip::udp::endpoint const source(boost::asio::ip::make_address("127.0.0.1"), 1901);
    QORSOCKADDR const address = ToSockAddr(source);
    EXPECT_EQ(address.family, AF_INET);
    EXPECT_EQ(address.port, htons(1901));
    EXPECT_EQ(address.address, 0x7F000001u);
    for (auto byte : address.zero)
        EXPECT_EQ(byte, 0);
}

// An IPv6 address does not fit the 32-bit address field, so the conversion throws instead of
// returning a partly filled structure.
TEST(ToSockAddr, RefusesIpv6)
{
    boost::asio::ip::udp::endpoint const source(boost::asio::ip::make_address("::1"), 1);
    EXPECT_THROW(ToSockAddr(source), boost::asio::ip::bad_address_cast);
}

}  // namespace
