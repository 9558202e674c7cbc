// The monitor's decoder, fed datagrams directly: which channel each belongs to, the client it
// concerns, what it answers and what is flagged; the filters; the bound on what it remembers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ByteText.h"
#include "MonitorDecoder.h"
#include "MonitorOutput.h"

namespace {

using namespace Orva::Ipc::Monitor;
using namespace std::chrono_literals;

constexpr std::uint32_t Loopback = 0x7f000001;
constexpr Endpoint Server{Loopback, 1901};
constexpr Endpoint ClientSocket{Loopback, 40611};
constexpr Endpoint Listener{Loopback, 1903};
constexpr Endpoint ServerEvents{Loopback, 35467};
constexpr Endpoint Stranger{Loopback, 45555};

Datagram At(std::int64_t ms, Endpoint from, Endpoint to, std::string payload)
{
    return Datagram{ms * 1000, true, from, to, std::move(payload), false};
}

// What a test expects of one record.
struct Expected
{
    Kind kind;
    std::optional<int> clientId;
    std::uint64_t answers;  // 0: none
    std::vector<Flag> flags;
    std::string command;
};

void ExpectRecord(Record const& record, Expected const& expected)
{
    EXPECT_EQ(KindName(record.kind), std::string(KindName(expected.kind)));
    EXPECT_EQ(record.clientId, expected.clientId);
    EXPECT_EQ(record.answers, expected.answers);
    EXPECT_EQ(record.flags, expected.flags);
    EXPECT_EQ(record.command, expected.command);
}

TEST(MonitorDecoder, PairsEachExchangeNamesItsClientAndFlagsWhatWentWrong)
{
    DecoderSettings settings;
    settings.wait = 300ms;
    Decoder decoder(settings);

    struct Step
    {
        Datagram datagram;
        std::vector<Expected> records;  // what Take gives for it, in order
    };
    Step const steps[] = {
        {At(0, ClientSocket, Server, "orva:ipc:1.0:register:3:1903"),
         {{Kind::Request, 3, 0, {}, "register"}}},
        {At(1, Server, ClientSocket, "OK"), {{Kind::Reply, 3, 1, {}, "register"}}},
        {At(2, ClientSocket, Server, "orva:ipc:1.0:get:Dhcp"), {{Kind::Request, 3, 0, {}, "get"}}},
        {At(3, Server, ClientSocket, "OK\r\ntrue\r\n"), {{Kind::Reply, 3, 3, {}, "get"}}},
        // A second copy of the reply answers nothing that is open.
        {At(4, Server, ClientSocket, "OK\r\ntrue\r\n"),
         {{Kind::Reply, 3, 0, {Flag::Unrequested}, ""}}},
        // Client 3's event port is known from its register; the answer closes the event.
        {At(5, ServerEvents, Listener, "orva:ipc:1.0:reconfigure:eth0"),
         {{Kind::Event, 3, 0, {}, ""}}},
        {At(6, Listener, ServerEvents, "OK"), {{Kind::Answer, 3, 6, {}, ""}}},
        // An event to a port nobody registered belongs to the id the port gives, 1900 + 42.
        {At(7, ServerEvents, {Loopback, 1942}, "orva:ipc:1.0"),
         {{Kind::Event, 42, 0, {Flag::NotAnEvent}, ""}}},
        {At(8, {Loopback, 1942}, ServerEvents, "ERROR"), {{Kind::Answer, 42, 8, {}, ""}}},
        // A reply from another socket than the server's is shown but answers nothing.
        {At(10, ClientSocket, Server, "orva:ipc:1.0:set:Hostname=x"),
         {{Kind::Request, 3, 0, {}, "set"}}},
        {At(11, Stranger, ClientSocket, "OK"), {{Kind::Reply, 3, 0, {Flag::OtherPort}, ""}}},
        // The wait runs out before the real reply: first the note, then the late reply.
        {At(500, Server, ClientSocket, "OK"),
         {{Kind::NoReply, 3, 0, {}, "set"}, {Kind::Reply, 3, 10, {Flag::Late}, "set"}}},
        // A status line names its client even on a socket never seen registering.
        {At(600, {Loopback, 50000}, Server, "orva:ipc:1.0:status:5:4294967295:812"),
         {{Kind::Request, -1, 0, {}, "status"}}},
        {At(601, {Loopback, 50000}, Server, "get:Hostname"),
         {{Kind::Request, -1, 0, {Flag::NoPrefix}, ""}}},
        // Other traffic on loopback is none of the monitor's business.
        {At(602, {Loopback, 5353}, {Loopback, 53}, "dns"), {}},
    };
    std::uint64_t number = 0;
    for (auto const& step : steps) {
        SCOPED_TRACE(Orva::Ipc::Testing::Escaped(step.datagram.payload) + " at " +
                     std::to_string(step.datagram.timeUs / 1000) + " ms");
        auto const records = decoder.Take(step.datagram);
        ASSERT_EQ(records.size(), step.records.size());
        for (std::size_t i = 0; i < records.size(); ++i)
            ExpectRecord(records[i], step.records[i]);
        if (!records.empty() && records.back().kind != Kind::NoReply) {
            EXPECT_EQ(records.back().number, ++number);
        }
    }
    // The status request is still open: reported once when the capture ends, then never again.
    auto const left = decoder.Finish("none before the capture ended");
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].kind, Kind::NoReply);
    EXPECT_EQ(left[0].note, "none before the capture ended");
    EXPECT_TRUE(decoder.Finish("again").empty());
}

TEST(MonitorDecoder, ReportsAnUnansweredRequestOnceAtItsDeadline)
{
    DecoderSettings settings;
    settings.wait = 300ms;
    Decoder decoder(settings);
    decoder.Take(At(1000, ClientSocket, Server, "orva:ipc:1.0:get:Dhcp"));
    EXPECT_EQ(decoder.NextDeadline(), 1300 * 1000);
    EXPECT_TRUE(decoder.Expire(1299 * 1000).empty());
    auto const due = decoder.Expire(1300 * 1000);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].kind, Kind::NoReply);
    EXPECT_EQ(due[0].timeUs, 1300 * 1000);
    EXPECT_EQ(due[0].note, "none within 300 ms");
    EXPECT_EQ(TextLine(due[0]).substr(15),
              " -- no-reply [-] 127.0.0.1:40611 orva:ipc:1.0:get:Dhcp (none within 300 ms)");
    EXPECT_TRUE(decoder.Expire(9999 * 1000).empty());
    EXPECT_EQ(decoder.NextDeadline(), std::nullopt);
}

// The client sends its next request only once it has given up on the last: a reply after that
// is the one it takes, so pairing it with the abandoned request would shift every later pair.
TEST(MonitorDecoder, PairsAReplyWithTheNewerRequestOnceTheClientGaveUpOnTheOlder)
{
    DecoderSettings settings;
    settings.wait = 300ms;
    Decoder decoder(settings);
    decoder.Take(At(0, ClientSocket, Server, "orva:ipc:1.0:get:A"));
    decoder.Take(At(400, ClientSocket, Server, "orva:ipc:1.0:get:B"));
    auto const reply = decoder.Take(At(401, Server, ClientSocket, "OK\r\nb\r\n"));
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.back().answers, 2u);
    EXPECT_EQ(reply.back().took, 1000us);
    EXPECT_TRUE(reply.back().flags.empty());
}

// The server may send a client its next event before the client has answered the last; the
// client's worker answers them one at a time, in order, so each answer closes the oldest event
// still open on that channel.
TEST(MonitorDecoder, PairsTwoOutstandingEventsOfOneClientWithTheirOwnAnswersInOrder)
{
    DecoderSettings settings;
    settings.wait = 300ms;
    Decoder decoder(settings);
    decoder.Take(At(0, ClientSocket, Server, "orva:ipc:1.0:register:3:1903"));
    decoder.Take(At(1, Server, ClientSocket, "OK"));

    auto const first = decoder.Take(At(10, ServerEvents, Listener, "orva:ipc:1.0:first"));
    auto const second = decoder.Take(At(20, ServerEvents, Listener, "orva:ipc:1.0:second:x"));
    auto const firstAnswer = decoder.Take(At(30, Listener, ServerEvents, "OK"));
    auto const secondAnswer = decoder.Take(At(50, Listener, ServerEvents, "UNHANDLED"));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    ASSERT_EQ(firstAnswer.size(), 1u);
    ASSERT_EQ(secondAnswer.size(), 1u);
    ExpectRecord(firstAnswer[0], {Kind::Answer, 3, first[0].number, {}, ""});
    EXPECT_EQ(firstAnswer[0].took, 20ms);
    ExpectRecord(secondAnswer[0], {Kind::Answer, 3, second[0].number, {}, ""});
    EXPECT_EQ(secondAnswer[0].took, 30ms);
    EXPECT_TRUE(decoder.Finish("end").empty());
}

// A register closes the events still open to its port as never answered; one whose wait had
// already ended was reported then, and must not be reported again.
TEST(MonitorDecoder, AReRegisterClosesOnlyTheEventsNotReportedYet)
{
    DecoderSettings settings;
    settings.wait = 300ms;
    Decoder decoder(settings);
    std::string const registers = "orva:ipc:1.0:register:3:1903";
    decoder.Take(At(0, ClientSocket, Server, registers));
    decoder.Take(At(1, Server, ClientSocket, "OK"));
    auto const expired = decoder.Take(At(10, ServerEvents, Listener, "orva:ipc:1.0:expired"));
    // From another socket of the server: the expired one stays on its own channel until then.
    auto const open = decoder.Take(At(400, {Loopback, 35468}, Listener, "orva:ipc:1.0:open"));
    ASSERT_EQ(expired.size(), 1u);
    // The first one's verdict comes with the next datagram after its deadline.
    ASSERT_EQ(open.size(), 2u);
    ExpectRecord(open[0], {Kind::NoAnswer, 3, 0, {}, ""});
    EXPECT_EQ(open[0].number, expired[0].number);

    auto const again = decoder.Take(At(500, {Loopback, 40612}, Server, registers));
    std::vector<std::uint64_t> closed;
    for (auto const& record : again)
        if (record.kind == Kind::NoAnswer)
            closed.push_back(record.number);
    EXPECT_EQ(closed, std::vector<std::uint64_t>{open[1].number});
    EXPECT_EQ(decoder.Finish("end").size(), 1u);  // the new register's reply is still due
}

// A datagram from the server's port with nothing open to answer is a reply nobody asked for,
// whatever it holds and wherever it goes; "other-port" is only for a reply from another port.
TEST(MonitorDecoder, AStrayDatagramFromTheServersPortIsUnrequestedNotFromAnotherPort)
{
    struct Case
    {
        char const* name;
        Endpoint to;
        std::string payload;
        std::optional<int> clientId;
    };
    Case const cases[] = {
        {"a second copy of a reply", ClientSocket, "OK\r\ntrue\r\n", 3},
        {"a text like an event, to a request socket", ClientSocket, "orva:ipc:1.0:ev:x", 3},
        {"to a port that never sent a request", {Loopback, 50001}, "OK", std::nullopt},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        Decoder decoder;
        decoder.Take(At(0, ClientSocket, Server, "orva:ipc:1.0:register:3:1903"));
        decoder.Take(At(1, Server, ClientSocket, "OK"));
        auto const records = decoder.Take(At(2, Server, test.to, test.payload));
        ASSERT_EQ(records.size(), 1u);
        ExpectRecord(records[0], {Kind::Reply, test.clientId, 0, {Flag::Unrequested}, ""});
        EXPECT_EQ(records[0].peer, test.to);
    }
}

TEST(MonitorDecoder, ForgetsTheOldestExchangesBeyondItsBoundAndSaysSo)
{
    Decoder decoder;
    std::vector<std::uint64_t> forgotten;
    for (std::uint32_t i = 0; i < Decoder::MaxOpen + 100; ++i)
        for (auto const& record :
             decoder.Take(At(i, {Loopback, static_cast<std::uint16_t>(10000 + i % 50000)}, Server,
                             "orva:ipc:1.0:get:K")))
            if (record.kind == Kind::NoReply) {
                EXPECT_EQ(record.flags, std::vector<Flag>{Flag::Forgotten});
                forgotten.push_back(record.number);
            }
    // Each once, oldest first, so that a recording waiting on them goes on.
    ASSERT_EQ(forgotten.size(), 100u);
    EXPECT_EQ(forgotten.front(), 1u);
    EXPECT_EQ(forgotten.back(), 100u);
    auto const left = decoder.Finish("end");
    EXPECT_EQ(left.size(), Decoder::MaxOpen);
    EXPECT_EQ(left.front().number, 101u);
}

TEST(MonitorFilter, SelectsByClientCommandAndChannel)
{
    Record get;
    get.kind = Kind::Reply;
    get.clientId = 3;
    get.command = "get";
    Record event;
    event.kind = Kind::NoAnswer;
    event.clientId = 4;

    struct Case
    {
        Filter filter;
        bool get;
        bool event;
    };
    Case const cases[] = {
        {{}, true, true},
        {{3, {}, false}, true, false},
        {{{}, {"get", "set"}, false}, true, false},
        {{{}, {"set"}, false}, false, false},
        {{{}, {}, true}, false, true},
        {{{}, {"get"}, true}, true, true},
        {{4, {"get"}, true}, false, true},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(std::to_string(test.filter.clientId.value_or(-1)) + " " +
                     std::to_string(test.filter.commands.size()) + " " +
                     std::to_string(test.filter.events));
        EXPECT_EQ(test.filter.Matches(get), test.get);
        EXPECT_EQ(test.filter.Matches(event), test.event);
    }
}

TEST(MonitorOutput, EscapesEveryByteThatCouldBreakALineAndKeepsEveryByteInJson)
{
    Record reply;
    reply.kind = Kind::Reply;
    reply.number = 4;
    reply.answers = 3;
    reply.clientId = 3;
    reply.peer = reply.to = ClientSocket;
    reply.from = Stranger;
    reply.data = "OK\r\n";
    reply.took = 1500us;
    reply.flags = {Flag::Late, Flag::OtherPort};
    EXPECT_EQ(TextLine(reply).substr(15), " -> reply [3] 127.0.0.1:40611 OK\\r\\n (1.500 ms) !late "
                                          "!other-port from 127.0.0.1:45555");
    EXPECT_EQ(JsonLine(reply).substr(JsonLine(reply).find("\"kind\"")),
              "\"kind\":\"reply\",\"client\":3,\"peer\":\"127.0.0.1:40611\",\"from\":\"127.0.0.1:"
              "45555\",\"to\":\"127.0.0.1:40611\",\"command\":\"\",\"data\":\"OK\\r\\n\","
              "\"answers\":3,\"ms\":1.5,\"flags\":[\"late\",\"other-port\"]}");

    // Bytes that are not UTF-8: escaped in the text, kept as hex in the JSON, as the other
    // commands print them.
    reply.data = std::string("OK\r\n\tx\\\0\xe9", 9);
    reply.flags.clear();
    EXPECT_NE(TextLine(reply).find(" OK\\r\\n\\tx\\\\\\x00\\xe9 (1.500 ms)"), std::string::npos)
        << TextLine(reply);
    EXPECT_NE(JsonLine(reply).find("\"data\":{\"hex\":\"4f4b0d0a09785c00e9\"}"), std::string::npos)
        << JsonLine(reply);
}

}  // namespace
