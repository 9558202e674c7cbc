// The reply rules that every request socket keeps, judged without a socket: which datagram counts
// as the reply, and who may send it.
#include <cstddef>
#include <cstdint>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include "UdpProtocol.h"
#include "UdpProtocol/ReplyRules.h"

namespace {

using namespace Orva::Ipc;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using Verdict = ReplyRules::Verdict;

udp::endpoint const Server(make_address("127.0.0.1"), 1901);
udp::endpoint const OtherPort(make_address("127.0.0.1"), 1902);
udp::endpoint const OtherAddress(make_address("127.0.0.2"), 1901);

constexpr std::size_t Buffer = UdpSocket::ReceiveBufferSize;

boost::system::error_code const none;
boost::system::error_code const aborted = boost::asio::error::operation_aborted;
// The socket's port now, and one it has left.
constexpr std::uint16_t Port = 40000;
constexpr std::uint16_t Left = 40001;

TEST(ReplyRules, JudgesEachReceiveBySourceThenPortThenLength)
{
    boost::system::error_code const tooLong = boost::asio::error::message_size;
    // A datagram whose port the socket did not report.
    constexpr std::uint16_t Unknown = 0;
    struct Case
    {
        char const* name;
        boost::system::error_code error;
        std::size_t bytes;
        udp::endpoint source;
        std::uint16_t sentTo;
        bool anySource;
        Verdict expected;
    };
    Case const cases[] = {
        {"reply", none, 2, Server, Port, false, Verdict::Reply},
        {"reply, port not reported", none, 2, Server, Unknown, false, Verdict::Reply},
        {"exactly the buffer is whole", none, Buffer, Server, Port, false, Verdict::Reply},
        {"one byte more is cut", none, Buffer + 1, Server, Port, false, Verdict::Cut},
        {"too-long error is cut", tooLong, Buffer, Server, Port, false, Verdict::Cut},
        {"empty", none, 0, Server, Port, false, Verdict::Empty},
        {"another port", none, 2, OtherPort, Port, false, Verdict::Stray},
        {"another address", none, 2, OtherAddress, Port, false, Verdict::Stray},
        // Another process must not end the wait, with a datagram of any length.
        {"empty from elsewhere", none, 0, OtherPort, Port, false, Verdict::Stray},
        {"oversized from elsewhere", none, Buffer + 1, OtherPort, Port, false, Verdict::Stray},
        {"too-long error from elsewhere", tooLong, Buffer, OtherPort, Port, false, Verdict::Stray},
        {"any source may answer", none, 2, OtherPort, Port, true, Verdict::Reply},
        {"any source, cut", none, Buffer + 1, OtherPort, Port, true, Verdict::Cut},
        // A copy of an earlier answer, sent to the port the socket left: no answer to this
        // request, whatever its length, and it fails nothing.
        {"sent to a port left", none, 2, Server, Left, false, Verdict::Stale},
        {"cut, sent to a port left", none, Buffer + 1, Server, Left, false, Verdict::Stale},
        {"empty, sent to a port left", none, 0, Server, Left, false, Verdict::Stale},
        {"from elsewhere, to a port left", none, 2, OtherPort, Left, false, Verdict::Stray},
        {"aborted", aborted, 0, Server, Port, false, Verdict::Failed},
        {"aborted, from elsewhere", aborted, 0, OtherPort, Port, false, Verdict::Failed},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            ReplyRules::Judge(c.error, c.bytes, c.source, c.sentTo, Server, Port, c.anySource),
            c.expected);
    }
}

// The one step both request paths take: the facts of a receive in, the verdict, what to do and
// whether to record it out.
TEST(ReplyRules, DecidesWhatEachReceiveLeadsTo)
{
    using Action = ReplyRules::Action;
    struct Case
    {
        char const* name;
        boost::system::error_code error;
        std::size_t bytes;
        udp::endpoint source;
        std::uint16_t sentTo;
        bool waitOpen;
        Verdict verdict;
        Action action;
        bool record;
    };
    Case const cases[] = {
        {"reply", none, 2, Server, Port, true, Verdict::Reply, Action::Deliver, false},
        {"cut", none, Buffer + 1, Server, Port, true, Verdict::Cut, Action::Fail, true},
        {"empty", none, 0, Server, Port, true, Verdict::Empty, Action::WaitOn, true},
        {"stray", none, 2, OtherPort, Port, true, Verdict::Stray, Action::WaitOn, true},
        {"stale", none, 2, Server, Left, true, Verdict::Stale, Action::WaitOn, false},
        {"stale and cut", none, Buffer + 1, Server, Left, true, Verdict::Stale, Action::WaitOn,
         false},
        {"aborted", aborted, 0, Server, Port, true, Verdict::Failed, Action::Nothing, false},
        // Read with no wait open: nobody's, whatever it is, and not recorded; the next read goes
        // on.
        {"reply, no wait", none, 2, Server, Port, false, Verdict::Reply, Action::WaitOn, false},
        {"cut, no wait", none, Buffer + 1, Server, Port, false, Verdict::Cut, Action::WaitOn,
         false},
        {"stray, no wait", none, 2, OtherPort, Port, false, Verdict::Stray, Action::WaitOn, false},
        {"aborted, no wait", aborted, 0, Server, Port, false, Verdict::Failed, Action::Nothing,
         false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyRules::Facts facts;
        facts.error = c.error;
        facts.bytes = c.bytes;
        facts.source = c.source;
        facts.sentTo = c.sentTo;
        facts.destination = Server;
        facts.port = Port;
        facts.waitOpen = c.waitOpen;
        auto const step = ReplyRules::Decide(facts);
        EXPECT_EQ(step.verdict, c.verdict);
        EXPECT_EQ(step.action, c.action);
        EXPECT_EQ(step.record, c.record);
    }
}

TEST(ReplyRules, AnySourceAnswersOnlyGroupsAndBroadcasts)
{
    struct Case
    {
        char const* destination;
        bool broadcast;
        bool expected;
    };
    Case const cases[] = {
        {"127.0.0.1", false, false},      {"127.0.0.1", true, true},
        {"239.1.2.3", false, true},       {"ff02::1", false, true},
        {"255.255.255.255", false, true}, {"::1", false, false},
        {"192.168.1.255", false, false},  // a subnet's broadcast only with the option
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.destination);
        EXPECT_EQ(ReplyRules::AnySourceAnswers(make_address(c.destination), c.broadcast),
                  c.expected);
    }
}

}  // namespace
