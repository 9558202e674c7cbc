// The replay as an application's test meets it: which recorded reply a request gets, when replies
// and events leave, how the clients' answers are judged, what the record modes forward and keep.
#include "testing/Replay.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "IpcClient.h"
#include "testing/LoopbackClaim.h"

#include "RawPeer.h"

namespace {

using namespace Orva::Ipc;
using namespace std::chrono_literals;
using Testing::Conversation;
using Testing::ConversationEntry;
using Testing::Replay;
using Testing::ReplayCheck;
using Testing::ReplayOptions;
using Testing::SimulatorOptions;
using TestSupport::RawPeer;
using Clock = std::chrono::steady_clock;

// Feeds hand-built conversations to a Replay and checks the replies it gives, the times it keeps
// and the differences it reports. Exchange and Event build the recorded entries, whose order gives
// the line numbers seen in the reports. A test starts the replay on an address of its own, talks
// to it through an IpcClient or a RawPeer, waits until it is done where events or timing matter,
// and then compares the differences. The last two tests add a second simulator as the device to
// which the replay forwards requests, and also check what it has recorded.
ConversationEntry Exchange(std::string line, std::optional<std::string> reply,
                           std::optional<int> client = {}, std::chrono::milliseconds took = 0ms)
{
    ConversationEntry entry;
    entry.client = client;
    // A leading "!" marks a datagram sent without the frame prefix and is not part of the bytes:
    // "!get:B:A" gives framed = false and sent = "get:B:A".
    entry.framed = line.rfind('!', 0) != 0;
    entry.sent = entry.framed ? line : line.substr(1);
    entry.answer = std::move(reply);
    entry.took = took;
    return entry;
}

ConversationEntry Event(int client, std::string const& event, std::optional<std::string> answer,
                        std::chrono::milliseconds at = 0ms)
{
    ConversationEntry entry;
    entry.kind = ConversationEntry::Kind::Event;
    entry.client = client;
    // An event keeps the frame prefix in `sent`, unlike a framed exchange, which holds the bare
    // line. The expected reports show the same: "event orva:ipc:1.0:ping" but "get:A".
    entry.sent = std::string(Protocol::RequestPrefix) + event;
    entry.answer = std::move(answer);
    entry.at = at;
    return entry;
}

// A simulator on an address of the test's own (port 1901 free there), for the clients' listeners.
SimulatorOptions OwnAddress()
{
    SimulatorOptions options;
    options.address.clear();
    return options;
}

IpcClientOptions ClientOf(Replay const& replay)
{
    IpcClientOptions options;
    options.serverAddress = replay.Address();
    options.serverPort = replay.Port();
    // The client's event listener goes on the replay's own address, where its port, such as 1970
    // for client 70, is not taken by clients of other tests.
    options.listenAddress = replay.Address();
    // Has to outlast the longest reply the tests hold back, the 150 ms of the scaled-time test, or
    // the client would give up on a reply that is still to come.
    options.replyWait = 2s;
    return options;
}

std::vector<std::string> Texts(std::vector<Testing::ReplayDifference> const& list)
{
    std::vector<std::string> texts;
    for (auto const& difference : list)
        texts.push_back(difference.text);
    return texts;
}

// Signalled once from a handler; a test waits for it, bounded.
class Arrival
{
public:
    void Signal()
    {
        // A handler may run more than once, but a promise takes one value and throws on a second,
        // so later signals are dropped and the first time stands.
        if (!once.exchange(true))
            promise.set_value(Clock::now());
    }
    std::optional<Clock::time_point> Wait(std::chrono::milliseconds limit = 5s)
    {
        if (future.wait_for(limit) != std::future_status::ready)
            return std::nullopt;
        // get() uses up the future, so an Arrival can be waited for successfully once; after a
        // timeout it may be waited for again.
        return future.get();
    }

private:
    std::atomic<bool> once{false};
    std::promise<Clock::time_point> promise;
    // Declared after the promise because members are initialised in order of declaration and this
    // one takes its future from it.
    std::future<Clock::time_point> future = promise.get_future();
};

struct MatchCase
{
    char const* name;
    ReplayOptions options;
    std::vector<ConversationEntry> recorded;
    // Lines sent in turn behind the frame prefix ("!": the bytes alone) and the reply expected.
    std::vector<std::pair<std::string, std::optional<std::string>>> asked;
    // The texts expected from a complete check, in order. The loop derives the list for a check so
    // far from them, so a case states them once.
    std::vector<std::string> differences;  // Complete
};

ReplayOptions With(ReplayOptions::Match match, ReplayOptions::Order order,
                   std::optional<std::string> unmatched = "ERROR no recorded answer")
{
    ReplayOptions options;
    options.match = match;
    options.order = order;
    options.unmatchedReply = std::move(unmatched);
    return options;
}

TEST(Replay, AnswersEachRequestByTheMatchingRules)
{
    using Match = ReplayOptions::Match;
    using Order = ReplayOptions::Order;
    // Takes the first recorded line with the same text that is not yet used. With get:A recorded
    // twice, the replies are 1, then 2, and a third get:A falls through to the unmatched reply.
    auto const line = With(Match::Line, Order::FirstUnused);
    // Compares keys regardless of their order and rearranges the values to suit the request:
    // recorded get:A:B with values a and b answers get:B:A with b and a. Values of set are part of
    // the match, so X=1 does not match X=2.
    auto const keys = With(Match::AnyKeyOrder, Order::FirstUnused);
    auto const inOrder = With(Match::Line, Order::Recorded);
    MatchCase const cases[] = {
        {"repeats take the recorded replies in turn, then the unmatched reply",
         line,
         {Exchange("get:A", "OK\r\n1\r\n"), Exchange("get:B", "OK\r\nb\r\n"),
          Exchange("get:A", "OK\r\n2\r\n")},
         {{"get:A", "OK\r\n1\r\n"},
          {"get:A", "OK\r\n2\r\n"},
          {"get:A", "ERROR no recorded answer"}},
         {"line 2: never sent: get:B", "unexpected request: get:A (no recorded answer)"}},
        {"by line, another key order is another request",
         line,
         {Exchange("get:A:B", "OK\r\na\r\nb\r\n")},
         {{"get:B:A", "ERROR no recorded answer"}},
         {"line 1: never sent: get:A:B", "unexpected request: get:B:A (no recorded answer)"}},
        {"by keys, the order does not count and the values follow their keys",
         keys,
         {Exchange("get:A:B", "OK\r\na\r\nb\r\n"), Exchange("set:X=1:Y=a:b", "OK")},
         {{"get:B:A", "OK\r\nb\r\na\r\n"}, {"set:Y=a:b:X=1", "OK"}},
         {}},
        {"by keys, another value is another set; the configured unmatched reply",
         With(Match::AnyKeyOrder, Order::FirstUnused, "ERROR not recorded"),
         {Exchange("set:X=1", "OK")},
         {{"set:X=2", "ERROR not recorded"}},
         {"line 1: never sent: set:X=1", "unexpected request: set:X=2 (no recorded answer)"}},
        {"no unmatched reply: silence",
         With(Match::Line, Order::FirstUnused, std::nullopt),
         {Exchange("status:1:5:6", "OK")},
         {{"get:A", std::nullopt}, {"status:1:5:6", "OK"}},
         {"unexpected request: get:A (no recorded answer)"}},
        {"in recorded order a swap is one difference",
         inOrder,
         {Exchange("get:A", "OK\r\na\r\n"), Exchange("get:B", "OK\r\nb\r\n")},
         {{"get:B", "OK\r\nb\r\n"}, {"get:A", "OK\r\na\r\n"}},
         {"line 1: out of order: get:A came after line 2"}},
        {"first unused takes the same swap as it comes",
         line,
         {Exchange("get:A", "OK\r\na\r\n"), Exchange("get:B", "OK\r\nb\r\n")},
         {{"get:B", "OK\r\nb\r\n"}, {"get:A", "OK\r\na\r\n"}},
         {}},
        {"in recorded order a repeat takes the reply ahead of the last match",
         inOrder,
         {Exchange("get:A", "OK\r\n1\r\n"), Exchange("get:B", "OK\r\nb\r\n"),
          Exchange("get:A", "OK\r\n2\r\n")},
         {{"get:B", "OK\r\nb\r\n"}, {"get:A", "OK\r\n2\r\n"}, {"get:A", "OK\r\n1\r\n"}},
         {"line 1: out of order: get:A came after line 3"}},
        {"a datagram without the frame prefix matches its bytes only",
         keys,
         {Exchange("!get:B:A", "ERROR bad frame")},
         {{"get:B:A", "ERROR no recorded answer"}, {"!get:B:A", "ERROR bad frame"}},
         {"unexpected request: get:B:A (no recorded answer)"}},
        // The rules of any key order, one fault each.
        {"by keys, a command word is the whole word: getx is no get",
         keys,
         {Exchange("getx:A:B", "ERROR unknown command")},
         {{"getx:B:A", "ERROR no recorded answer"}},
         {"line 1: never sent: getx:A:B", "unexpected request: getx:B:A (no recorded answer)"}},
        {"an unframed datagram names no client, whatever its bytes say",
         keys,
         {Exchange("!unregister:5", "ERROR bad frame", 6)},
         {{"!unregister:5", "ERROR bad frame"}},
         {}},
        {"by keys, values past the last key and the first line's text stay where they were",
         keys,
         {Exchange("get:A:B", "OK fine\r\na\r\nb\r\nextra\r\ntail")},
         {{"get:B:A", "OK fine\r\nb\r\na\r\nextra\r\ntail"}},
         {}},
        {"by keys, a repeated key's values keep their recorded order",
         keys,
         {Exchange("get:A:B:A", "OK\r\n1\r\nb\r\n2\r\n")},
         {{"get:A:A:B", "OK\r\n1\r\n2\r\nb\r\n"}},
         {}},
        {"by keys, fewer values than keys go as recorded",
         keys,
         {Exchange("get:A:B", "OK\r\na\r\n")},
         {{"get:B:A", "OK\r\na\r\n"}},
         {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh replay for each case, because recorded lines are used up as they are matched and
        // differences add up.
        Replay replay(Conversation{c.recorded}, c.options, OwnAddress());
        replay.Start();
        RawPeer peer(replay.Address());
        for (auto const& [request, expected] : c.asked) {
            SCOPED_TRACE(request);
            bool const framed = request.rfind('!', 0) != 0;
            peer.SendTo(replay.Address(), replay.Port(),
                        framed ? std::string(Protocol::RequestPrefix) + request
                               : request.substr(1));
            // Where silence is expected the full wait is always spent, so it is kept to 300 ms; a
            // reply that should come gets 5 s and normally returns much sooner. Receive gives
            // nullopt on a timeout, which equals an expected nullopt.
            EXPECT_EQ(peer.Receive(expected ? 5000ms : 300ms), expected);
        }
        EXPECT_EQ(Texts(replay.DifferenceList()), c.differences);
        // So far leaves out only what may still be sent.
        std::vector<std::string> expectedSoFar;
        // Only "never sent" can still be put right by a later request. An unexpected or
        // out-of-order request has already happened, so it stays in both lists.
        for (auto const& text : c.differences)
            if (text.find("never sent") == std::string::npos)
                expectedSoFar.push_back(text);
        EXPECT_EQ(Texts(replay.DifferenceList(ReplayCheck::SoFar)), expectedSoFar);
        EXPECT_EQ(replay.Matches(), c.differences.empty());
    }
}

TEST(Replay, RefusesOptionsThatCannotWork)
{
    struct Refusal
    {
        char const* name;
        ReplayOptions options;
        SimulatorOptions simulator;
        // A part of the expected message, looked up with find, so the wording around it may
        // change.
        char const* message;
    };
    // Applies one change to default options, so that each refusal below has a single cause.
    auto options = [](auto change) {
        ReplayOptions result;
        change(result);
        return result;
    };
    SimulatorOptions elsewhere;
    elsewhere.address = "192.168.1.50";
    Refusal const refusals[] = {
        {"forward address off loopback",
         options([](ReplayOptions& o) { o.forwardAddress = "10.1.2.3"; }),
         {},
         "forward address 10.1.2.3 is not a loopback address (127.0.0.0/8 only)"},
        {"negative time scale",
         options([](ReplayOptions& o) { o.timeScale = -1; }),
         {},
         "must be a finite number from 0"},
        {"time scale not a number",
         options([](ReplayOptions& o) { o.timeScale = std::nan(""); }),
         {},
         "must be a finite number from 0"},
        {"no forward wait",
         options([](ReplayOptions& o) { o.forwardWait = 0ms; }),
         {},
         "forward wait of 0 ms is outside 1 ms to 600000 ms"},
        {"served off loopback", {}, elsewhere, "is not a loopback address"},
    };
    for (auto const& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        try {
            Replay replay(Conversation{}, refusal.options, refusal.simulator);
            // Reached only when the constructor accepts the options. It records a failure without
            // throwing, so the remaining cases still run.
            ADD_FAILURE() << "not refused";
        } catch (std::runtime_error const& error) {
            EXPECT_NE(std::string(error.what()).find(refusal.message), std::string::npos)
                << error.what();
        }
    }

    // Recording into itself, every unmatched request would come back as another one.
    Testing::LoopbackClaim claim;
    // The claim serves to find a free address. It is given up before the replay starts, since the
    // replay has to bind that address itself.
    claim.Release();
    SimulatorOptions own;
    own.address = claim.Address();
    ReplayOptions intoItself;
    intoItself.record = ReplayOptions::Record::Missing;
    intoItself.forwardAddress = claim.Address();
    // Built outside the try block: these options must pass the constructor and be refused by
    // Start, and an exception thrown here would fail the test.
    Replay replay(Conversation{}, intoItself, own);
    try {
        replay.Start();
        ADD_FAILURE() << "not refused";
    } catch (std::runtime_error const& error) {
        EXPECT_NE(std::string(error.what()).find("is the replay itself"), std::string::npos)
            << error.what();
    }
}

TEST(Replay, ReportsTheFirstHundredDifferencesThenHowManyMore)
{
    Conversation conversation;
    for (int i = 0; i < 150; ++i)
        conversation.entries.push_back(Exchange("get:K" + std::to_string(i), "OK\r\nv\r\n"));
    Replay replay(conversation, {}, OwnAddress());
    // The replay is never started, so all 150 recorded lines count as never sent.
    std::string const report = replay.Differences();
    // One hundred differences and the closing line "and 50 more differences" make 101 lines. The
    // limit applies to this text only: DifferenceList below still holds all 150.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 101);
    EXPECT_EQ(report.rfind("line 1: never sent: get:K0\n", 0), 0u) << report.substr(0, 200);
    EXPECT_NE(report.find("line 100: never sent: get:K99\nand 50 more differences\n"),
              std::string::npos)
        << report.substr(report.size() - 200);
    EXPECT_EQ(replay.DifferenceList().size(), 150u);
    EXPECT_FALSE(replay.Matches());
    // Nothing has gone wrong yet, as each missing request could still come.
    EXPECT_TRUE(replay.Matches(ReplayCheck::SoFar));
}

TEST(Replay, HoldsRepliesAndEventsForTheScaledRecordedTimes)
{
    // Five times the recorded times: a replay that leaves them unscaled is early.
    ReplayOptions options;
    // The reply recorded at 30 ms is due after 150 ms and the event recorded at 40 ms after 200
    // ms. Left unscaled, both would miss the lower bounds checked below.
    options.timeScale = 5;
    Replay replay(
        Conversation{{Exchange("register:70:1970", "OK", 70),
                      Exchange("get:Hostname", "OK\r\nrecorded\r\n", 70, 30ms),
                      Event(70, "ping", "UNHANDLED", 40ms), Exchange("unregister:70", "OK", 70)}},
        options, OwnAddress());
    replay.Start();
    IpcClient client(70, 7000, ClientOf(replay));
    Arrival ping;
    // The handler leaves event.handled alone, so the client answers "UNHANDLED", as recorded, and
    // the replay still matches at the end.
    client += EventHandler{[&](IpcEventData&) { ping.Signal(); }, "ping"};

    auto const beforeStart = Clock::now();
    ASSERT_TRUE(client.Start());
    auto const beforeGet = Clock::now();
    std::string hostname;
    EXPECT_TRUE(client.GetValue("Hostname", hostname));
    auto const held = Clock::now() - beforeGet;
    EXPECT_EQ(hostname, "recorded");
    EXPECT_GE(held, 150ms);
    // The 2 s on top allow for a slow machine. The lower bound is the strict one, since a reply
    // must never leave before its time.
    EXPECT_LT(held, 150ms + 2s);

    // The event leaves 200 ms after the register's reply, which came after beforeStart.
    auto const arrived = ping.Wait();
    ASSERT_TRUE(arrived);
    auto const at = *arrived - beforeStart;
    EXPECT_GE(at, 200ms);
    EXPECT_LT(at, 200ms + 2s);

    // Stop sends the unregister, the last recorded line; without it the replay would not be done.
    EXPECT_TRUE(client.Stop());
    EXPECT_TRUE(replay.WaitUntilDone(5s));
    EXPECT_TRUE(replay.Matches()) << replay.Differences();
}

TEST(Replay, SendsEventsOnDemandAndJudgesTheClientsAnswers)
{
    ReplayOptions options;
    options.events = ReplayOptions::Events::OnDemand;
    Replay replay(
        Conversation{{Exchange("register:71:1971", "OK", 71), Event(71, "ping", "UNHANDLED"),
                      Event(71, "door:open", "UNHANDLED"), Exchange("unregister:71", "OK", 71)}},
        options, OwnAddress());
    replay.Start();
    // A refused call must not use up the event: both events can still be sent once the client has
    // registered.
    EXPECT_FALSE(replay.SendNextEvent()) << "sent before its client registered";

    IpcClient client(71, 7100, ClientOf(replay));
    std::atomic<int> doors{0};
    // The application handles what the recorded client left unhandled.
    client += EventHandler{[&](IpcEventData& event) {
                               // The client splits "door:open" into the name "door" and the
                               // argument "open", so this also checks that the argument arrives by
                               // itself.
                               if (event.args == std::vector<std::string>{"open"})
                                   ++doors;
                               event.handled = true;
                           },
                           "door"};
    ASSERT_TRUE(client.Start());
    // The client has no handler for "ping", so its answer is the recorded "UNHANDLED" and gives no
    // difference. The next call sends "door:open", which the handler accepts.
    EXPECT_TRUE(replay.SendNextEvent());
    EXPECT_TRUE(replay.SendNextEvent());
    EXPECT_FALSE(replay.SendNextEvent()) << "none left";
    // Read without a wait, so the test relies on SendNextEvent returning only after the client has
    // dealt with the event.
    EXPECT_EQ(doors, 1);
    EXPECT_TRUE(client.Stop());

    EXPECT_TRUE(replay.WaitUntilDone(5s));
    EXPECT_EQ(replay.Differences(),
              "line 3: event orva:ipc:1.0:door:open to client 71 answered \"OK\", recorded "
              "\"UNHANDLED\"\n");
}

TEST(Replay, AnEventRecordedWithoutAnAnswerThatAgainGetsNoneIsNoDifference)
{
    SimulatorOptions simulator = OwnAddress();
    // Both events go unanswered and each has to time out before the replay is done, so a short
    // timeout keeps the test quick.
    simulator.eventTimeout = 300ms;
    ReplayOptions options;
    options.timeScale = 0;
    Replay replay(Conversation{{Exchange("register:74:1974", "OK", 74),
                                Event(74, "ping", std::nullopt), Event(74, "pong", "OK")}},
                  options, simulator);
    replay.Start();
    // A client that answers no event at all, as one whose handler threw would not.
    RawPeer requests(replay.Address());
    // Bound before the register is sent: with a time scale of 0 the events follow at once and need
    // a socket to land in.
    RawPeer listener(replay.Address(), 1974);
    ASSERT_EQ(requests.Ask(replay.Address(), replay.Port(), "register:74:1974"), "OK");
    EXPECT_TRUE(listener.Receive(5s));
    EXPECT_TRUE(listener.Receive(5s));

    EXPECT_TRUE(replay.WaitUntilDone(5s));
    // Neither event was answered. For "ping" that is what was recorded; "pong" was recorded with
    // "OK", so it alone is reported.
    EXPECT_EQ(replay.Differences(),
              "line 3: event orva:ipc:1.0:pong to client 74 never answered, recorded \"OK\"\n");
}

TEST(Replay, ReplaysEachClientToItsOwnId)
{
    SimulatorOptions simulator = OwnAddress();
    simulator.eventTimeout = 300ms;
    // Both clients ask for the same key with different recorded replies, so a match by line alone
    // would hand client 74 the value of client 73.
    Replay replay(Conversation{{Exchange("register:73:1973", "OK", 73),
                                Exchange("register:74:1974", "OK", 74),
                                Exchange("get:Hostname", "OK\r\nalpha\r\n", 73),
                                Exchange("get:Hostname", "OK\r\nbeta\r\n", 74),
                                Event(73, "ping", "UNHANDLED"), Event(74, "ping", "UNHANDLED"),
                                Exchange("unregister:73", "OK", 73)}},
                  {}, simulator);
    replay.Start();

    // Client 74 is a bare socket on its event port: it asks first, and never answers its event.
    RawPeer bare(replay.Address(), Protocol::EventPort(74));
    std::optional<std::string> event;
    // Replies and the event share one socket, and the event may come before, between or after the
    // replies. A datagram from the replay's own port is a reply; one from another port is the
    // event, which is set aside while the next datagram is read. Two reads are enough because
    // client 74 has a single event.
    auto const reply = [&]() -> std::optional<std::string> {
        for (int datagrams = 0; datagrams < 2; ++datagrams) {
            std::uint16_t from = 0;
            auto const datagram = bare.Receive(5s, &from);
            if (!datagram || from == replay.Port())
                return datagram;
            event = datagram;
        }
        return std::nullopt;
    };
    bare.SendTo(replay.Address(), replay.Port(), "orva:ipc:1.0:register:74:1974");
    EXPECT_EQ(reply(), "OK");
    bare.SendTo(replay.Address(), replay.Port(), "orva:ipc:1.0:get:Hostname");
    // Client 74 asks first, yet gets the second recorded reply: the line before it belongs to
    // client 73.
    EXPECT_EQ(reply(), "OK\r\nbeta\r\n");
    // The event may already have been taken in by reply(), and waiting for a second one would run
    // into the timeout.
    if (!event)
        event = bare.Receive(5s);
    EXPECT_EQ(event, "orva:ipc:1.0:ping");

    // Client 73 is the library's: its own event reaches it, and the other recorded reply.
    IpcClient client(73, 7300, ClientOf(replay));
    Arrival ping;
    client += EventHandler{[&](IpcEventData&) { ping.Signal(); }, "ping"};
    ASSERT_TRUE(client.Start());
    std::string hostname;
    EXPECT_TRUE(client.GetValue("Hostname", hostname));
    EXPECT_EQ(hostname, "alpha");
    EXPECT_TRUE(ping.Wait());
    EXPECT_TRUE(client.Stop());
    EXPECT_TRUE(replay.WaitUntilDone(5s));

    EXPECT_EQ(replay.Differences(),
              "line 6: event orva:ipc:1.0:ping to client 74 never answered, recorded "
              "\"UNHANDLED\"\n");
}

// A second simulator stands in for the device.
class RecordAgainstDevice : public ::testing::Test
{
protected:
    RecordAgainstDevice()
    {
        SimulatorOptions options = OwnAddress();
        // Port 0 takes a free port, so the device's real port is known only from device->Port()
        // after Start.
        options.port = 0;
        options.values = {{"Hostname", "device-host"}, {"Dhcp", "true"}};
        device.emplace(options);
        // An answer of nullopt makes the device receive the request and stay silent, so that
        // forwarding can be tested against a reply that never comes.
        device->Answer("get:Slow", std::nullopt);
        device->Start();
    }

    // Reads the device's address and port, so the device must already be running; the fixture's
    // constructor sees to that.
    ReplayOptions Recording(ReplayOptions::Record record) const
    {
        ReplayOptions options;
        options.record = record;
        options.forwardAddress = device->Address();
        options.forwardPort = device->Port();
        options.forwardWait = 300ms;
        return options;
    }

    std::optional<Testing::Simulator> device;
};

TEST_F(RecordAgainstDevice, MissingRequestsGoToTheDeviceAndJoinTheConversation)
{
    Replay replay(Conversation{{Exchange("register:72:1972", "OK", 72),
                                Exchange("get:Dhcp", "OK\r\nfalse\r\n", 72),
                                Exchange("unregister:72", "OK", 72)}},
                  Recording(ReplayOptions::Record::Missing), OwnAddress());
    replay.Start();
    IpcClientOptions quick = ClientOf(replay);
    // Longer than the 300 ms for which the replay waits on the device, yet short enough that the
    // unanswered request below does not hold up the test.
    quick.replyWait = 500ms;
    IpcClient client(72, 7200, quick);
    ASSERT_TRUE(client.Start());
    std::string value;
    EXPECT_TRUE(client.GetValue("Dhcp", value));
    EXPECT_EQ(value, "false") << "the recorded reply, not the device's";
    EXPECT_TRUE(client.GetValue("Hostname", value));
    EXPECT_EQ(value, "device-host");
    // The device stays silent: so does the replay, and the exchange is kept without a reply.
    EXPECT_FALSE(client.Send("get:Slow", true));
    EXPECT_TRUE(client.Stop());

    auto const seen = device->Requests();
    // The register, get:Dhcp and unregister were answered from the recording, so the device saw
    // only the two requests missing there.
    EXPECT_EQ(seen, (std::vector<std::string>{"get:Hostname", "get:Slow"}));
    auto const recorded = replay.Recorded().entries;
    ASSERT_EQ(recorded.size(), 5u);
    EXPECT_EQ(recorded[3].sent, "get:Hostname");
    EXPECT_EQ(recorded[3].answer, "OK\r\ndevice-host\r\n");
    // Exchanges added while recording come after the three given ones and have no line in the
    // original conversation, which 0 stands for.
    EXPECT_EQ(recorded[3].line, 0u);
    EXPECT_EQ(recorded[4].sent, "get:Slow");
    EXPECT_EQ(recorded[4].answer, std::nullopt);
    // An exchange without a reply is kept with the time spent waiting for one, at least the whole
    // forward wait.
    EXPECT_GE(recorded[4].took, 300ms);
    // In this mode a forwarded request fills a gap in the recording and is not counted as a
    // difference.
    EXPECT_TRUE(replay.Matches()) << replay.Differences();
}

TEST_F(RecordAgainstDevice, RecordingAllForwardsEveryRequestAndStillCompares)
{
    Replay replay(
        Conversation{{Exchange("get:Dhcp", "OK\r\nfalse\r\n"), Event(9, "ping", "UNHANDLED")}},
        Recording(ReplayOptions::Record::All), OwnAddress());
    replay.Start();
    RawPeer peer(replay.Address());
    // The recording holds "false" for this key, but in this mode the device's "true" goes back to
    // the peer and into the new recording.
    EXPECT_EQ(peer.Ask(replay.Address(), replay.Port(), "get:Dhcp"), "OK\r\ntrue\r\n");
    EXPECT_EQ(peer.Ask(replay.Address(), replay.Port(), "get:Hostname"), "OK\r\ndevice-host\r\n");
    replay.Stop();

    auto const recorded = replay.Recorded().entries;
    // Two forwarded exchanges, then the recorded event, which is kept although it was never sent.
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].sent, "get:Dhcp");
    EXPECT_EQ(recorded[0].answer, "OK\r\ntrue\r\n");
    EXPECT_EQ(recorded[1].sent, "get:Hostname");
    EXPECT_EQ(recorded[2].kind, ConversationEntry::Kind::Event);
    // The changed Dhcp value is no difference, since requests are compared and the device's
    // replies are not. Here get:Hostname is reported even though it was forwarded and answered,
    // unlike when only missing requests are recorded.
    EXPECT_EQ(Texts(replay.DifferenceList()),
              (std::vector<std::string>{
                  "line 2: event never sent: orva:ipc:1.0:ping to client 9: the client never "
                  "registered",
                  "unexpected request: get:Hostname (not in the recording; forwarded)"}));
}

}  // namespace
