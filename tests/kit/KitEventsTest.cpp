// Events through the kit's servers: a client can be sent one as soon as its Start returns, and
// the answers of several events in flight pair each with its own event, within a bound on sockets.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "IpcClient.h"
#include "testing/Replay.h"
#include "testing/ServerEnvironment.h"
#include "testing/Simulator.h"

#include "RawPeer.h"

namespace {

using namespace Orva::Ipc;
using namespace std::chrono_literals;
using Testing::ConversationEntry;
using Testing::EventAnswer;
using Testing::Simulator;
using Testing::SimulatorOptions;
using Testing::TranscriptLine;
using TestSupport::RawPeer;

// Runs library clients and bare sockets against a Simulator and a Replay on loopback, to check
// when a client can be sent an event and which event an answer is paired with. The first test
// loops start, event and stop with a transcript sink that delays replies, so that a late change to
// the server's client list would show. The other two tests register a RawPeer as the client, so
// the test itself decides which events are answered and from which socket. They post events
// without waiting and collect the results through Answers, which tells events apart by the
// variable that receives their number.
SimulatorOptions OwnAddress(std::chrono::milliseconds eventTimeout = 2s)
{
    SimulatorOptions options;
    // With an empty address the simulator picks a loopback address of its own, so servers running
    // side by side do not compete for the same address and port.
    options.address.clear();
    options.eventTimeout = eventTimeout;
    return options;
}

// A transcript sink that is slow on every reply line, as one writing to a slow terminal would be:
// a server that changed its state only after sending the reply would be caught out every time.
void SlowOnReplies(TranscriptLine const& line)
{
    // Other kinds of line pass without delay, so the pause falls just where a reply and the
    // matching change of the client list could come apart.
    if (line.kind == TranscriptLine::Kind::Reply)
        std::this_thread::sleep_for(2ms);
}

// The answers of events posted at once, each kept under its event's number.
class Answers
{
public:
    // Binds the callback to the variable, not to its value: PostEvent is handed the callback
    // before its return value is assigned, so an event that is done quickly could run it while
    // `number` is still unset. The variable and this object must stay in place until the callback
    // has run.
    std::function<void(std::vector<EventAnswer> const&)> Keep(std::uint64_t& number)
    {
        return [this, &number](std::vector<EventAnswer> const& answers) {
            std::lock_guard lock(mutex);
            byEvent.push_back({&number, answers});
            changed.notify_all();
        };
    }
    // Waits, bounded, until `count` events are done.
    bool WaitFor(std::size_t count, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock lock(mutex);
        // The predicate is tested before the first sleep, so events already done count at once.
        // The count runs from construction, not from this call: after 44 events are done, waiting
        // for 300 means 256 more.
        return changed.wait_for(lock, limit, [&] { return byEvent.size() >= count; });
    }
    // Compares addresses, so the caller must pass the very variable given to Keep; a copy holding
    // the same number is reported as not done. An event that was done with an empty list returns
    // that list without a failure, so only the recorded failure tells the two apart.
    std::vector<EventAnswer> Of(std::uint64_t const& number)
    {
        std::lock_guard lock(mutex);
        for (auto const& [which, answers] : byEvent)
            if (which == &number)
                return answers;
        ADD_FAILURE() << "event " << number << " not done";
        return {};
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::uint64_t const*, std::vector<EventAnswer>>> byEvent;
};

std::size_t OpenDescriptors()
{
    // The iterator holds a descriptor on the directory while it counts, and that one is listed
    // too. It adds the same to each count, so two counts can be compared with each other but not
    // with an absolute number.
    auto const entries = std::filesystem::directory_iterator("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

TEST(KitServers, KnowAClientBeforeItsRegisterIsAnsweredAndForgetItBeforeItsUnregisterIs)
{
    // A wrong order of reply and state change is a race, so one pass could miss it; each round
    // starts from an empty client list and gives it another chance.
    constexpr int Rounds = 20;
    {
        SCOPED_TRACE("simulator with a responder");
        Simulator server(OwnAddress());
        server.SetResponder([](Testing::IncomingRequest const&, auto respond) {
            respond(Testing::Response{std::string("OK"), {}, {}});
            return true;
        });
        server.SetTranscript(SlowOnReplies);
        server.Start();
        for (int round = 0; round < Rounds; ++round) {
            IpcClient client(82, 100 + round,
                             Testing::ClientOptionsFor(server.Address(), server.Port()));
            ASSERT_TRUE(client.Start());
            // Sent with no wait after Start returns. If the server added the client only after its
            // reply had gone out, the 2 ms pause in the sink would leave the list empty here and
            // no answer would come back.
            auto const answers = server.SendEvent("ping", 82);
            ASSERT_EQ(answers.size(), 1u) << "round " << round;
            // The client has no handler for the event, yet it still answers, which proves that the
            // event reached it.
            EXPECT_EQ(answers[0].answer, "UNHANDLED");
            ASSERT_TRUE(client.Stop());
            EXPECT_TRUE(server.Clients().empty()) << "round " << round;
        }
    }
    {
        SCOPED_TRACE("replay, events on demand");
        Testing::Conversation conversation;
        // Each round records the same three lines, 60 entries in all, so every pass of the loop
        // below uses up one register, one event and one unregister.
        for (int round = 0; round < Rounds; ++round) {
            ConversationEntry registered;
            registered.client = 83;
            registered.sent = "register:83:1983";
            registered.answer = "OK";
            ConversationEntry event;
            event.kind = ConversationEntry::Kind::Event;
            event.client = 83;
            event.sent = std::string(Protocol::RequestPrefix) + "ping";
            event.answer = "UNHANDLED";
            ConversationEntry unregistered = registered;
            unregistered.sent = "unregister:83";
            conversation.entries.insert(conversation.entries.end(),
                                        {registered, event, unregistered});
        }
        Testing::ReplayOptions options;
        // Events must wait for SendNextEvent here; sent on their recorded schedule, they would not
        // test the moment right after Start returns.
        options.events = Testing::ReplayOptions::Events::OnDemand;
        Testing::Replay replay(conversation, options, OwnAddress());
        replay.SetTranscript(SlowOnReplies);
        replay.Start();
        for (int round = 0; round < Rounds; ++round) {
            IpcClient client(83, 100 + round,
                             Testing::ClientOptionsFor(replay.Address(), replay.Port()));
            ASSERT_TRUE(client.Start());
            // Returns false when the event's client is not registered, so a registration that
            // lagged behind its reply would fail this line.
            ASSERT_TRUE(replay.SendNextEvent()) << "round " << round;
            ASSERT_TRUE(client.Stop());
            EXPECT_TRUE(replay.Clients().empty()) << "round " << round;
        }
        EXPECT_TRUE(replay.WaitUntilDone(5s));
        EXPECT_TRUE(replay.Matches()) << replay.Differences();
    }
}

TEST(SimulatorEvents, EachAnswerPairsWithItsOwnEventWhicheverTheClientLeavesUnanswered)
{
    Simulator server(OwnAddress());
    std::mutex linesMutex;
    std::vector<TranscriptLine> lines;
    server.SetTranscript([&](TranscriptLine const& line) {
        std::lock_guard lock(linesMutex);
        lines.push_back(line);
    });
    server.Start();
    RawPeer requests(server.Address());
    // Port 1981 is the one named in the register line below, where client 81 receives its events.
    // It is bound before registering so that no event can arrive without a socket to take it.
    RawPeer listener(server.Address(), 1981);
    ASSERT_EQ(requests.Ask(server.Address(), server.Port(), "register:81:1981"), "OK");

    Answers answers;
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::uint64_t third = 0;
    first = server.PostEvent("a", 81, answers.Keep(first));
    second = server.PostEvent("b", 81, answers.Keep(second));
    third = server.PostEvent("c", 81, answers.Keep(third));
    // The events may arrive in any order, so they are looked up by their text instead of by their
    // position.
    std::map<std::string, std::uint16_t> from;  // event datagram -> the socket it came from
    for (int i = 0; i < 3; ++i) {
        std::uint16_t port = 0;
        auto const event = listener.Receive(5s, &port);
        ASSERT_TRUE(event);
        from[*event] = port;
    }
    auto const socketOf = [&](char const* name) {
        return from.at(std::string(Protocol::RequestPrefix) + name);
    };
    // The first is left unanswered; a datagram from another socket than the client's listener
    // is no answer to it.
    RawPeer stranger(server.Address());
    // The stranger shares the listener's address and differs only in its port, so a server that
    // checked the address alone would take this "OK" as the answer to "a".
    stranger.SendTo(server.Address(), socketOf("a"), "OK");
    listener.SendTo(server.Address(), socketOf("b"), "UNHANDLED");
    listener.SendTo(server.Address(), socketOf("c"), "OK");

    // The unanswered event is done only when the 2 s event timeout runs out, which the 10 s limit
    // leaves room for.
    ASSERT_TRUE(answers.WaitFor(3));
    EXPECT_NE(first, second);
    struct Expected
    {
        // A reference, because Answers::Of looks up the variable by its address; a copied number
        // would not be found.
        std::uint64_t const& event;
        std::optional<std::string> answer;
    };
    for (auto const& [event, answer] :
         {Expected{first, std::nullopt}, Expected{second, "UNHANDLED"}, Expected{third, "OK"}}) {
        SCOPED_TRACE(event);
        auto const got = answers.Of(event);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].clientId, 81);
        EXPECT_EQ(got[0].event, event);
        EXPECT_EQ(got[0].answer, answer);
        // The transcript names the event each answer, or its absence, belongs to.
        std::lock_guard lock(linesMutex);
        auto const closing = std::find_if(lines.begin(), lines.end(), [&](TranscriptLine const& l) {
            return l.event == event && (l.kind == TranscriptLine::Kind::Answer ||
                                        l.kind == TranscriptLine::Kind::NoAnswer);
        });
        ASSERT_NE(closing, lines.end());
        EXPECT_EQ(closing->kind,
                  answer ? TranscriptLine::Kind::Answer : TranscriptLine::Kind::NoAnswer);
        // For the event without an answer, value_or yields the line's own data and the comparison
        // passes by itself; only the kind is checked there.
        EXPECT_EQ(closing->data, answer.value_or(closing->data));
    }
    std::lock_guard lock(linesMutex);
    // The stray datagram must be noted under the first event's number, which shows that the server
    // saw it on that event's socket and turned it down.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](TranscriptLine const& l) {
        return l.kind == TranscriptLine::Kind::Note && l.event == first &&
               l.data.find("unexpected datagram") != std::string::npos;
    }));
}

TEST(SimulatorEvents, SocketsInFlightAreBoundedAndClosedOnceAnsweredOrExpired)
{
    Simulator server(OwnAddress(3s));
    server.Start();
    RawPeer requests(server.Address());
    RawPeer listener(server.Address(), 1984);
    ASSERT_EQ(requests.Ask(server.Address(), server.Port(), "register:84:1984"), "OK");
    // Taken once the server and both peers have their sockets open, so that whatever is above this
    // number at the end belongs to events.
    std::size_t const before = OpenDescriptors();

    // The bound's worth in flight, taken in batches that the listener's buffer holds, then more.
    constexpr std::size_t Bound = 256;
    constexpr std::size_t Posted = Bound + 44;
    constexpr std::size_t Batch = 16;
    Answers answers;
    // Sized up front: Keep stores the address of each element, and a vector that grew would move
    // them and break the lookup in Of.
    std::vector<std::uint64_t> numbers(Posted);
    std::vector<std::pair<std::string, std::uint16_t>> received;  // datagram, socket
    for (std::size_t i = 0; i < Bound; i += Batch) {
        for (std::size_t k = i; k < i + Batch; ++k)
            numbers[k] = server.PostEvent("e:" + std::to_string(k), 84, answers.Keep(numbers[k]));
        // Emptying the listener after every 16 posts keeps its receive buffer from overflowing; a
        // dropped datagram would look like an event that was never sent. None is answered yet, so
        // by the end of 16 batches all 256 are in flight.
        for (std::size_t k = i; k < i + Batch; ++k) {
            std::uint16_t port = 0;
            auto const event = listener.Receive(5s, &port);
            ASSERT_TRUE(event) << k;
            received.emplace_back(*event, port);
        }
    }
    for (std::size_t k = Bound; k < Posted; ++k)
        numbers[k] = server.PostEvent("e:" + std::to_string(k), 84, answers.Keep(numbers[k]));
    // These 300 - 256 = 44 are done with an empty list, while the earlier ones still wait for an
    // answer or for their 3 s timeout.
    ASSERT_TRUE(answers.WaitFor(Posted - Bound)) << "those beyond the bound are refused at once";
    // Every other one is answered with a text naming its event, so that a mispaired answer shows;
    // the rest expire.
    for (std::size_t k = 0; k < received.size(); k += 2) {
        auto const& [event, port] = received[k];
        // The part after the last colon is the event's index: a datagram ending in "e:12" is
        // answered "A12", whatever place it has in `received`.
        listener.SendTo(server.Address(), port, "A" + event.substr(event.rfind(':') + 1));
    }

    ASSERT_TRUE(answers.WaitFor(Posted));
    std::size_t sent = 0;
    std::size_t answered = 0;
    for (std::size_t k = 0; k < Posted; ++k) {
        auto const got = answers.Of(numbers[k]);
        // An empty list means the event was refused and never sent. One that was sent but expired
        // has a single entry whose answer is empty, so it still counts as sent.
        if (got.empty())
            continue;
        ++sent;
        if (got[0].answer) {
            ++answered;
            EXPECT_EQ(*got[0].answer, "A" + std::to_string(k));
        }
    }
    EXPECT_EQ(sent, Bound);
    // Indexes 0, 2, up to 254 were answered, which makes 128 of the 256.
    EXPECT_EQ(answered, Bound / 2);
    EXPECT_EQ(OpenDescriptors(), before) << "every event's socket is closed";
}

}  // namespace
