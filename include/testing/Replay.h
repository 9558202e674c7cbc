// A server that answers from a recorded conversation: each request gets the recorded reply of the
// matching recorded request, events go out at their recorded offsets, and what the clients did
// differently from the recording is reported. The heart of `orva-ipc-sim --replay`; in a test:
//
//   Replay replay(ReadConversation("tour.conv"), options, simulator);
//   replay.Start();
//   RunTheApplication();
//   replay.WaitUntilDone(std::chrono::seconds(5));
//   EXPECT_TRUE(replay.Matches()) << replay.Differences();
//
// ReplayFixture (testing/ReplayFixture.h) does the same for each test of a GoogleTest fixture.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "IpcProtocol.h"
#include "OrvaIpcExport.h"
#include "testing/Conversation.h"
#include "testing/Simulator.h"

namespace Orva::Ipc::Testing {

// How a Replay serves its conversation; the defaults replay it as recorded.
struct ReplayOptions
{
    // Which recorded request a request matches. Either way a request whose client is known
    // matches only that client's entries and those that name no client.
    enum class Match
    {
        Line,  // the same bytes
        // A get or set with the same keys (and values) in any order, else the same bytes; a get's
        // recorded values are sent in the order the request names its keys.
        AnyKeyOrder,
    };
    Match match = Match::Line;  // which recorded request a request matches
    // Which of the matching recorded requests answers: repeated identical requests take the
    // recorded replies in turn either way.
    enum class Order
    {
        FirstUnused,  // the first one not yet used, wherever it stands
        // The first unused one after the client's last matched request; one that only an earlier
        // entry matches (it came after a request recorded later) is a difference, OutOfOrder.
        Recorded,
    };
    Order order = Order::FirstUnused;  // which of the matching ones answers
    // Factor on the recorded latencies and event offsets: 1 as recorded, 0 at once, 0.5 in half.
    // Finite, from 0; a scaled time is cut to SimulatorMaxHold.
    double timeScale = 1.0;
    // The reply to a request with no match (an Unexpected difference); nullopt: no reply at all.
    std::optional<std::string> unmatchedReply{"ERROR no recorded answer"};
    // When the recorded events go to their clients.
    enum class Events
    {
        // Each client's at their offsets after the answer to its first register in the replay,
        // one at a time: one leaves at its offset or when the one before it is answered or timed
        // out, whichever is later. A client that never registers gets none.
        AtRecordedOffsets,
        OnDemand,  // one at a time, in the recorded order, by SendNextEvent
    };
    Events events = Events::AtRecordedOffsets;  // when the recorded events go out
    // What is forwarded to the server at forwardAddress:forwardPort, whose reply goes to the
    // client as it came, and is recorded (see Replay::Recorded).
    enum class Record
    {
        None,  // replay only
        // The requests with no match; they are no difference, as they join the conversation.
        Missing,
        // Every request; the recorded replies are not used, but the requests are still matched,
        // so the differences compare the session with the recording.
        All,
    };
    Record record = Record::None;  // what is forwarded and recorded
    // The server the record modes forward to; its address must lie in 127.0.0.0/8, and it must
    // not be the replay's own address and port. Each request goes from a socket of its own on
    // the replay's address. At most 256 wait at once and 100000 are recorded; a request beyond
    // either is answered as unmatched and reported.
    std::string forwardAddress{Protocol::ServerAddress};
    std::uint16_t forwardPort = Protocol::ServerPort;  // the forward server's port
    // How long a forwarded request waits for its reply (from 1 ms to SimulatorMaxHold); none by
    // then: the client gets none either, and the exchange is recorded without an answer.
    std::chrono::milliseconds forwardWait = Protocol::DefaultReplyWait;
};

// One way in which the clients did not do what the conversation holds.
struct ReplayDifference
{
    // What kind of difference it is.
    enum class Kind
    {
        Unexpected,  // a request the conversation lacks
        // A recorded request that no client sent, or a recorded event that could not be sent
        // (its client was not registered).
        NeverSent,
        OutOfOrder,     // a request that came after one recorded later (Order::Recorded)
        AnswerDiffers,  // a client answered an event otherwise than recorded
        // A client did not answer an event that was answered in the recording, or (Complete) an
        // event still waiting for its time or its answer.
        NeverAnswered,
    };
    Kind kind = Kind::Unexpected;  // what kind of difference
    // The conversation's line it concerns (for a conversation built in code, the entry's place
    // from 1); 0 for Unexpected.
    std::size_t line = 0;
    std::string text;  // one line of the report, e.g. "line 7: never sent: get:Dhcp"
};

// The differences a report lists at most; a conversation of millions of entries that no client
// sent still gives a report one can read.
inline constexpr std::size_t MaxReportedDifferences = 100;

// How much of the conversation a check holds the clients to.
enum class ReplayCheck
{
    // What has happened: unexpected and out-of-order requests, answers to events that came back.
    SoFar,
    // All of it: also every recorded request not sent yet, every event not sent or answered yet.
    Complete,
};

// Runs a Simulator whose responder answers from the conversation, and, in the record modes, one
// more thread for the forwarded requests. Not copyable. Start, Stop and the destructor belong to
// the owner's thread; the rest may be called from any thread, but not from the transcript sink.
class Replay
{
public:
    // Serves `conversation` on a simulator set up by `simulator` (address, port, event time-out;
    // its values, state file, delay, faults and emitted events are not used). Throws
    // std::runtime_error for options that cannot work: an address outside 127.0.0.0/8 (also the
    // forward address), a time scale that is negative or not finite, a forward wait out of range.
    Replay(Conversation conversation, ReplayOptions options = {}, SimulatorOptions simulator = {});
    ~Replay();

    Replay(Replay const&) = delete;
    Replay& operator=(Replay const&) = delete;

    // As the Simulator's; set before Start.
    void SetTranscript(std::function<void(TranscriptLine const&)> sink);
    // Receives each difference as the run finds it (what a SoFar check holds, the first 1000
    // unexpected requests among them; not what only Complete adds), on the simulator's I/O
    // thread, with no lock held: a program reports a request with no match when it comes. The
    // sink must not block, nor call Stop or SendNextEvent. Set it before Start.
    void SetDifferenceSink(std::function<void(ReplayDifference const&)> sink);
    // As the Simulator's; also throws std::runtime_error when the forward server of a record mode
    // is the replay's own address and port. Call once.
    void Start();
    // Stops the simulator and the forwarding; events still due are not sent, forwarded requests
    // still waiting are cut (their clients get no reply, nothing is recorded). Idempotent.
    void Stop();
    std::string Address() const;              // the simulator's bound address
    std::uint16_t Port() const;               // the simulator's bound port
    std::vector<ClientInfo> Clients() const;  // the clients registered now

    // Events::OnDemand: sends the next recorded event that has not gone out yet to its client and
    // blocks until the answer came or the event time-out passed; the answer is compared as at
    // the offsets. False, sending nothing, when none is left, when its client is not registered
    // now, before Start, after Stop and with Events::AtRecordedOffsets.
    bool SendNextEvent();

    // Blocks until every recorded request has been matched and every recorded event has been
    // answered or has timed out (OnDemand: every event SendNextEvent sent), or `limit` passed;
    // true when all came. A test calls it before a Complete check that is to hold.
    bool WaitUntilDone(std::chrono::milliseconds limit) const;

    // Whether the clients did just what the conversation holds: nothing in DifferenceList(check).
    bool Matches(ReplayCheck check = ReplayCheck::Complete) const;
    // The differences, those with a line in the conversation's order first, then the unexpected
    // requests in the order they came (the first 1000, then one line with the count of the rest).
    std::vector<ReplayDifference> DifferenceList(ReplayCheck check = ReplayCheck::Complete) const;
    // The report: the texts of the first MaxReportedDifferences differences in DifferenceList's
    // order, one line each ended by a line feed, then "and N more differences" when there are
    // more; empty when it matches.
    std::string Differences(ReplayCheck check = ReplayCheck::Complete) const;
    // The conversation as this run leaves it. Record::None: as given. Record::Missing: as given,
    // then each forwarded exchange in the order its reply came or its wait ended (line 0).
    // Record::All: the forwarded exchanges in that order, then the given conversation's events. A forwarded
    // exchange names its client when the replay knew it, and `took` is the forward's own time.
    Conversation Recorded() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl;
};

}  // namespace Orva::Ipc::Testing
