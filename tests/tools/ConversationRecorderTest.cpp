// The conversation recorder fed through the monitor's decoder: which entries a capture gives, in
// which order, with which client, answer and times; what it leaves out and counts; and that an
// exchange the decoder forgets or one that holds back too much never stops the recording.
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ByteText.h"
#include "ConversationFromCapture.h"
#include "ConversationRecorder.h"
#include "MonitorDecoder.h"

namespace Orva::Ipc::Testing {

// How gtest shows an entry that differs.
void PrintTo(ConversationEntry const& entry, std::ostream* out)
{
    *out << (entry.kind == ConversationEntry::Kind::Event ? "event " : "exchange ")
         << (entry.client ? std::to_string(*entry.client) : "-") << " " << Escaped(entry.sent)
         << (entry.framed ? "" : " (unframed)") << " -> "
         << (entry.answer ? Escaped(*entry.answer) : "null") << " " << entry.took.count()
         << " ms at " << entry.at.count();
}

}  // namespace Orva::Ipc::Testing

namespace {

using namespace Orva::Ipc::Monitor;
using namespace std::chrono_literals;
using Orva::Ipc::Testing::ConversationEntry;
using Entries = std::vector<ConversationEntry>;

constexpr std::uint32_t Loopback = 0x7f000001;
constexpr Endpoint Server{Loopback, 1901};
// Events leave from a port other than the one requests go to, so the tests tell the two kinds of
// traffic apart by their endpoints.
constexpr Endpoint ServerEvents{Loopback, 35467};
// The port is the one the register line of client 3 names. Where no register was seen, the tests
// still expect the client number from the port: 1903 gives 3 and 1942 gives 42.
constexpr Endpoint Listener3{Loopback, 1903};
constexpr Endpoint Listener4{Loopback, 1904};

// Each request leaves from a socket of its own, as the library's do.
Endpoint Socket(std::uint16_t n)
{
    // Socket(1) is port 40001, well away from the fixed ports above. The sum is an int, so the
    // cast is needed inside the braces, and n has to stay at or below 25535 for the port not to
    // wrap.
    return {Loopback, static_cast<std::uint16_t>(40000 + n)};
}

// Times are in microseconds here, while entries carry milliseconds. With cut set, the payload is
// only the part of the datagram that was captured.
Datagram At(std::int64_t us, Endpoint from, Endpoint to, std::string payload, bool cut = false)
{
    return Datagram{us, true, from, to, std::move(payload), cut};
}

// The text in sent is what follows the prefix "orva:ipc:1.0:" when the request was framed, and the
// whole datagram when it was not.
ConversationEntry Exchange(std::optional<int> client, std::string sent,
                           std::optional<std::string> answer, std::chrono::milliseconds took,
                           bool framed = true)
{
    ConversationEntry entry;
    entry.client = client;
    entry.sent = std::move(sent);
    entry.framed = framed;
    entry.answer = std::move(answer);
    entry.took = took;
    return entry;
}

// Unlike an exchange, an event keeps its prefix in sent. The parameter at is the time since the
// answer to its client's register, or since the first datagram if there was no such answer.
ConversationEntry Event(int client, std::string sent, std::optional<std::string> answer,
                        std::chrono::milliseconds took, std::chrono::milliseconds at)
{
    ConversationEntry entry = Exchange(client, std::move(sent), std::move(answer), took);
    entry.kind = ConversationEntry::Kind::Event;
    entry.framed = true;
    entry.at = at;
    return entry;
}

// What the decoder and the recorder make of `datagrams`, the capture ending after the last.
struct Recording
{
    Entries entries;
    ConversationLosses losses;
};

// Runs the whole chain: each datagram goes through the decoder, what the decoder makes of it goes
// to the recorder, and the entries the recorder releases are collected in order. One call may
// release none or several, because an entry waits until those sent before it are settled.
Recording Record(std::vector<Datagram> const& datagrams, std::optional<int> client)
{
    DecoderSettings settings;
    // Several cases depend on this wait: a reply 400 ms after its request comes too late, and an
    // event sent at 50 ms counts as unanswered by the time the next datagram arrives at 900 ms.
    settings.wait = 300ms;
    Decoder decoder(settings);
    ConversationRecorder recorder(client);
    Recording recording;
    auto const keep = [&](Entries entries) {
        recording.entries.insert(recording.entries.end(), entries.begin(), entries.end());
    };
    for (auto const& datagram : datagrams)
        keep(recorder.Take(decoder.Take(datagram)));
    // Nothing from this call is handed to the recorder, so a request still open at the end remains
    // open there and is counted as unfinished, not recorded as unanswered.
    decoder.Finish("end");
    keep(recorder.Finish());
    // Read after Finish, since entries still waiting become losses only then.
    recording.losses = recorder.Losses();
    return recording;
}

TEST(ConversationRecorder, RecordsEachExchangeAndEventInSendingOrder)
{
    std::string const registers3 = "orva:ipc:1.0:register:3:1903";
    std::string const registers4 = "orva:ipc:1.0:register:4:1904";
    struct Case
    {
        char const* name;
        std::vector<Datagram> datagrams;
        // Empty records all clients. With a number, entries known to belong to another client are
        // dropped without being counted as losses.
        std::optional<int> client;
        Entries entries;
        // The two counts come last and default to zero, so only the cases that expect losses need
        // to give them.
        std::uint64_t cut = 0;
        std::uint64_t unfinished = 0;
    };
    // Times follow from the microseconds. A reply after 1499 gives 1 ms and one after 2500 gives 3
    // ms. An event at 1252000 whose client's register was answered at 2000 is at 1250 ms. With two
    // clients, each counts from its own register: the event to client 4 at 11000, registered at
    // 3000, is at 8 ms. The request with the zero byte gives its length of 10 explicitly, since a
    // string made from the bare literal would end before that byte.
    Case const cases[] = {
        {"an exchange names its client only where a line told it; ms rounds to nearest",
         {At(0, Socket(1), Server, registers3), At(1499, Server, Socket(1), "OK"),
          At(5000, Socket(2), Server, "orva:ipc:1.0:get:Dhcp"),
          At(7500, Server, Socket(2), "OK\r\ntrue\r\n")},
         {},
         {Exchange(3, "register:3:1903", "OK", 1ms),
          Exchange({}, "get:Dhcp", "OK\r\ntrue\r\n", 3ms)}},
        {"no reply within the wait is null; the late reply changes nothing",
         {At(0, Socket(1), Server, "orva:ipc:1.0:set:Hostname=x"),
          At(400000, Server, Socket(1), "OK")},
         {},
         {Exchange({}, "set:Hostname=x", std::nullopt, 0ms)}},
        {"a request without the frame prefix is kept whole, bytes unchanged",
         {At(0, Socket(1), Server, std::string("get:Host\xe9\0", 10)),
          At(1000, Server, Socket(1), "ERROR")},
         {},
         {Exchange({}, std::string("get:Host\xe9\0", 10), "ERROR", 1ms, false)}},
        {"an event's answer and its time from the answer to its client's register",
         {At(0, Socket(1), Server, registers3), At(2000, Server, Socket(1), "OK"),
          At(1252000, ServerEvents, Listener3, "orva:ipc:1.0:configChanged"),
          At(1252400, Listener3, ServerEvents, "OK")},
         {},
         {Exchange(3, "register:3:1903", "OK", 2ms),
          Event(3, "orva:ipc:1.0:configChanged", "OK", 0ms, 1250ms)}},
        {"an unanswered event, without a register: from the first datagram",
         {At(10000, Socket(1), Server, "orva:ipc:1.0:get:Dhcp"),
          At(11000, Server, Socket(1), "OK\r\ntrue\r\n"),
          At(50000, ServerEvents, {Loopback, 1942}, "orva:ipc:1.0:ping"),
          At(900000, Socket(2), Server, "orva:ipc:1.0:get:Dhcp"),
          At(901000, Server, Socket(2), "OK\r\ntrue\r\n")},
         {},
         {Exchange({}, "get:Dhcp", "OK\r\ntrue\r\n", 1ms),
          Event(42, "orva:ipc:1.0:ping", std::nullopt, 0ms, 40ms),
          Exchange({}, "get:Dhcp", "OK\r\ntrue\r\n", 1ms)}},
        {"two clients: an entry answered sooner still waits for the one sent before it",
         {At(0, Socket(1), Server, registers3), At(1000, Server, Socket(1), "OK"),
          At(2000, Socket(2), Server, registers4), At(3000, Server, Socket(2), "OK"),
          At(10000, Socket(3), Server, "orva:ipc:1.0:status:3:3:812"),
          At(11000, ServerEvents, Listener4, "orva:ipc:1.0:hello"),
          At(12000, Listener4, ServerEvents, "UNHANDLED"), At(20000, Server, Socket(3), "OK")},
         {},
         {Exchange(3, "register:3:1903", "OK", 1ms), Exchange(4, "register:4:1904", "OK", 1ms),
          Exchange(3, "status:3:3:812", "OK", 10ms),
          Event(4, "orva:ipc:1.0:hello", "UNHANDLED", 1ms, 8ms)}},
        {"a cut request or reply leaves its entry out and counts it; the rest goes on",
         {At(0, Socket(1), Server, "orva:ipc:1.0:get:Ho", true),
          At(1000, Server, Socket(1), "OK\r\nx\r\n"),
          At(2000, Socket(2), Server, "orva:ipc:1.0:get:Dhcp"),
          At(3000, Server, Socket(2), "OK\r\ntr", true),
          At(4000, Socket(3), Server, "orva:ipc:1.0:get:Dhcp"),
          At(5000, Server, Socket(3), "OK\r\ntrue\r\n")},
         {},
         {Exchange({}, "get:Dhcp", "OK\r\ntrue\r\n", 1ms)},
         2},
        {"narrowed to client 3: its entries and those of no known client, not client 4's",
         {At(0, Socket(1), Server, registers3), At(1000, Server, Socket(1), "OK"),
          At(2000, Socket(2), Server, registers4), At(3000, Server, Socket(2), "OK"),
          At(4000, Socket(3), Server, "orva:ipc:1.0:get:Dhcp"),
          At(5000, Server, Socket(3), "OK\r\ntrue\r\n"),
          At(6000, ServerEvents, Listener4, "orva:ipc:1.0:hello"),
          At(7000, Listener4, ServerEvents, "OK"),
          At(8000, ServerEvents, Listener3, "orva:ipc:1.0:hello"),
          At(9000, Listener3, ServerEvents, "OK")},
         3,
         {Exchange(3, "register:3:1903", "OK", 1ms),
          Exchange({}, "get:Dhcp", "OK\r\ntrue\r\n", 1ms),
          Event(3, "orva:ipc:1.0:hello", "OK", 1ms, 7ms)}},
        {"what still waits when the capture ends is left out, not written as unanswered",
         {At(0, Socket(1), Server, "orva:ipc:1.0:get:Dhcp"),
          At(1000, ServerEvents, Listener3, "orva:ipc:1.0:hello"),
          At(2000, Listener3, ServerEvents, "OK")},
         {},
         {Event(3, "orva:ipc:1.0:hello", "OK", 1ms, 1ms)},
         0,
         1},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto const recording = Record(test.datagrams, test.client);
        EXPECT_EQ(recording.entries, test.entries);
        EXPECT_EQ(recording.losses.cut.entries, test.cut);
        EXPECT_EQ(recording.losses.unfinished.entries, test.unfinished);
        // No case here reaches a limit of the decoder or the recorder, so these two counts stay at
        // zero throughout.
        EXPECT_EQ(recording.losses.forgotten.entries, 0u);
        EXPECT_EQ(recording.losses.untimed.entries, 0u);
    }
}

// The client drops an empty event datagram without a word: waiting for its answer would hold
// back every entry behind it until the capture ended, and then leave it out as unfinished.
TEST(ConversationRecorder, AnEmptyEventHoldsBackNothingBehindIt)
{
    DecoderSettings settings;
    // With a day to wait, no timeout can release an entry during this short capture. Whatever
    // comes out does so because the empty event is settled at once.
    settings.wait = 24h;
    Decoder decoder(settings);
    ConversationRecorder recorder;
    Entries passed;
    for (auto const& datagram :
         {At(0, Socket(1), Server, "orva:ipc:1.0:register:3:1903"),
          At(1000, Server, Socket(1), "OK"), At(5000, ServerEvents, Listener3, ""),
          At(6000, Socket(2), Server, "orva:ipc:1.0:get:Dhcp"),
          At(7000, Server, Socket(2), "OK\r\ntrue\r\n")}) {
        auto const out = recorder.Take(decoder.Take(datagram));
        passed.insert(passed.end(), out.begin(), out.end());
    }
    // Checked before Finish is called, so the last exchange must already have passed the empty
    // event. That event has no answer and is at 4 ms: sent at 5000, with the register answered at
    // 1000.
    EXPECT_EQ(passed, (Entries{Exchange(3, "register:3:1903", "OK", 1ms),
                               Event(3, "", std::nullopt, 0ms, 4ms),
                               Exchange({}, "get:Dhcp", "OK\r\ntrue\r\n", 1ms)}));
    // Nothing is left to release, and the check below shows that nothing was lost on the way
    // either.
    EXPECT_TRUE(recorder.Finish().empty());
    EXPECT_FALSE(recorder.Losses().Any());
}

// The captured file of tests/data, through the same reading a replay of a capture uses: the
// empty event is an entry of its own, and each answer after it is its own event's.
TEST(ConversationRecorder, RecordsTheEmptyEventCaptureWhole)
{
    auto const conversation =
        ConversationFromCapture(std::string(ORVA_IPC_TEST_DATA) + "/empty-event.pcap", {});
    ASSERT_EQ(conversation.entries.size(), 5u);
    // Sent text and answer are compared as pairs. If the empty event were taken to wait for an
    // answer, it would claim the "OK" of the event after it, and the following answers would shift
    // by one.
    std::vector<std::pair<std::string, std::optional<std::string>>> events;
    for (auto const& entry : conversation.entries)
        if (entry.kind == ConversationEntry::Kind::Event)
            events.emplace_back(entry.sent, entry.answer);
    EXPECT_EQ(events, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                          {"orva:ipc:1.0:one", "OK"},
                          {"", std::nullopt},
                          {"orva:ipc:1.0:two", "OK"},
                          {"orva:ipc:1.0:three", "UNHANDLED"}}));
}

// A register whose reply was captured only in part is left out; its reply's time is no base for
// the client's events either, which count from the first datagram instead.
TEST(ConversationRecorder, ACutRegisterReplyIsNoBaseForEventTimes)
{
    // The reply is marked as cut although its text reads "OK", so the recorder has to go by the
    // mark and not by the content.
    auto const recording =
        Record({At(0, Socket(1), Server, "orva:ipc:1.0:register:3:1903"),
                At(2000, Server, Socket(1), "OK", true),
                At(1252000, ServerEvents, Listener3, "orva:ipc:1.0:configChanged"),
                At(1252400, Listener3, ServerEvents, "OK")},
               {});
    // The event is at 1252 ms, counted from the first datagram at 0; counted from the cut reply at
    // 2000 it would be 1250. Its client is still known to be 3, even though the register entry
    // itself is left out.
    EXPECT_EQ(recording.entries,
              (Entries{Event(3, "orva:ipc:1.0:configChanged", "OK", 0ms, 1252ms)}));
    EXPECT_EQ(recording.losses.cut.entries, 1u);
}

TEST(ConversationRecorder, NamesTheFrameOfTheFirstEntryLeftOut)
{
    auto cut = At(0, Socket(1), Server, "orva:ipc:1.0:get:Ho", true);
    // At doesn't set frame numbers, so this test sets them by hand.
    cut.frame = 7;
    auto reply = At(1000, Server, Socket(1), "OK\r\nx\r\n");
    reply.frame = 8;
    auto const recording = Record({cut, reply}, {});
    EXPECT_EQ(recording.losses.cut.entries, 1u);
    // The frame kept is that of the request, 7, not that of the reply that completed the exchange,
    // 8.
    EXPECT_EQ(recording.losses.cut.firstFrame, 7u);
    // The text of a lost entry keeps its prefix, unlike the sent text of a recorded exchange.
    EXPECT_EQ(recording.losses.cut.firstSent, "orva:ipc:1.0:get:Ho");
}

TEST(ConversationRecorder, GoesOnPastAnExchangeTheDecoderForgets)
{
    // One request more unanswered at once than the decoder holds: it gives up on the oldest, and
    // the exchanges behind it leave as soon as they are complete.
    std::vector<Datagram> datagrams;
    // Every request gets a port and a microsecond of its own, so each is open separately. This
    // works only while MaxOpen is small enough that 10000 + i stays below 40001, the port of
    // Socket(1) used next, and i stays below the 100000 at which that request is sent.
    for (std::uint32_t i = 0; i < Decoder::MaxOpen; ++i)
        datagrams.push_back(
            At(i, {Loopback, static_cast<std::uint16_t>(10000 + i)}, Server, "orva:ipc:1.0:get:K"));
    // This is the request that goes over the limit. Its reply comes 1 ms later, but the entry
    // can't leave yet because older ones are still open.
    datagrams.push_back(At(100000, Socket(1), Server, "orva:ipc:1.0:get:Dhcp"));
    datagrams.push_back(At(101000, Server, Socket(1), "OK\r\ntrue\r\n"));

    DecoderSettings settings;
    settings.wait = 300ms;
    Decoder decoder(settings);
    ConversationRecorder recorder;
    Entries entries;
    for (auto const& datagram : datagrams) {
        auto const passed = recorder.Take(decoder.Take(datagram));
        entries.insert(entries.end(), passed.begin(), passed.end());
    }
    // The forgotten one is out of the way; the rest wait for their verdict at 300 ms.
    EXPECT_EQ(recorder.Losses().forgotten.entries, 1u);
    // At 101 ms none of the others has reached its 300 ms, so the answered exchange is still held
    // behind them.
    EXPECT_TRUE(entries.empty());
    // By 400 ms even the last of the first batch has waited its full 300 ms, so all of them are
    // settled as unanswered in one call and the exchange behind them is released too.
    auto const passed = recorder.Take(decoder.Expire(400000));
    entries.insert(entries.end(), passed.begin(), passed.end());
    // MaxOpen requests less the forgotten one, plus the answered exchange, makes MaxOpen again.
    ASSERT_EQ(entries.size(), Decoder::MaxOpen);
    EXPECT_EQ(entries.back(), Exchange({}, "get:Dhcp", "OK\r\ntrue\r\n", 1ms));
    // An entry that ran out of time is recorded without an answer, whereas the forgotten one is
    // not recorded at all.
    EXPECT_FALSE(entries.front().answer.has_value());
    EXPECT_TRUE(recorder.Finish().empty());
}

TEST(ConversationRecorder, GivesUpAnOpenEntryRatherThanHoldMoreThanItsBound)
{
    // One request waits for its reply (the wait is a day) while complete exchanges pile up
    // behind it; past the bound it is given up and they flow out.
    DecoderSettings settings;
    settings.wait = 24h;
    Decoder decoder(settings);
    ConversationRecorder recorder;
    // The result can be dropped, as an open request gives no entry yet.
    recorder.Take(decoder.Take(At(0, Socket(0), Server, "orva:ipc:1.0:get:Slow")));
    // Large, so that the bound is reached with few exchanges, but still within what one UDP
    // datagram over IPv4 can carry, 65507 bytes.
    std::string const value(60000, 'v');
    // Ten more than the replies alone need to fill the bound, so it is certain to be passed before
    // the loop ends.
    std::size_t const exchanges = ConversationRecorder::MaxHeldBytes / value.size() + 10;
    std::size_t passed = 0;
    for (std::size_t i = 1; i <= exchanges; ++i) {
        // Gives ports 40001 to 60000 and then starts again. Socket(0) is never used here, so no
        // reply can reach the slow request by mistake.
        auto const socket = Socket(static_cast<std::uint16_t>(1 + i % 20000));
        auto const time = static_cast<std::int64_t>(i) * 1000;
        // Entries are counted on the request as well as on the reply, because either call may
        // release what was held back.
        passed +=
            recorder.Take(decoder.Take(At(time, socket, Server, "orva:ipc:1.0:get:Big"))).size();
        passed += recorder.Take(decoder.Take(At(time + 1, Server, socket, value))).size();
    }
    // Only the slow request is given up; the complete exchanges behind it are not touched.
    EXPECT_EQ(recorder.Losses().forgotten.entries, 1u);
    EXPECT_EQ(recorder.Losses().forgotten.firstSent, "orva:ipc:1.0:get:Slow");
    // Every complete exchange came out during the loop, without a call to Finish. The slow request
    // is not among them, or the count would be one higher.
    EXPECT_EQ(passed, exchanges);
}

}  // namespace
