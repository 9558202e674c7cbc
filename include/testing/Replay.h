// A server that answers from a recorded conversation: each request gets the recorded reply of the
// matching recorded request, events go out at their recorded offsets, and what the clients did
// differently from the recording is reported. The heart of `orva-ipc-sim --replay`; in a test:
//
//   Replay replay(ReadConversation("tour.conv"), {}, options);
//   replay.Start();
//   RunTheApplication();
//   replay.Stop();
//   EXPECT_TRUE(replay.Matches()) << replay.Differences();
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

struct ReplayOptions
{
    // Which recorded request a request matches.
    enum class Match
    {
        Line,         // the same bytes
        AnyKeyOrder,  // a get or set with the same keys (and values) in any order; else the line
    };
    Match match = Match::Line;
    // Which of the matching recorded requests answers: repeated identical requests take the
    // recorded replies in turn either way.
    enum class Order
    {
        FirstUnused,  // the first one not yet used, wherever it stands
        Recorded,     // the next in the recorded order; one out of order is a difference
    };
    Order order = Order::FirstUnused;
    // Factor on the recorded latencies and event offsets: 1 as recorded, 0 at once, 0.5 in half.
    double timeScale = 1.0;
    // The reply to a request with no match; nullopt: no reply at all.
    std::optional<std::string> unmatchedReply{"ERROR no recorded answer"};
    // When the recorded events go to their clients.
    enum class Events
    {
        AtRecordedOffsets,  // after the client's register, at the recorded offsets
        OnDemand,           // one at a time, by SendNextEvent
    };
    Events events = Events::AtRecordedOffsets;
    // What reaches the server named by `forward` and is added to the conversation.
    enum class Record
    {
        None,     // replay only
        Missing,  // the requests with no match
        All,      // every request; the recorded replies are not used
    };
    Record record = Record::None;
    // The server the record modes forward to; its address must lie in 127.0.0.0/8.
    std::string forwardAddress{Protocol::ServerAddress};
    std::uint16_t forwardPort = Protocol::ServerPort;
    std::chrono::milliseconds forwardWait = Protocol::DefaultReplyWait;
};

// One way in which the clients did not do what the conversation holds.
struct ReplayDifference
{
    enum class Kind
    {
        Unexpected,     // a request the conversation lacks
        NeverSent,      // a recorded request that no client sent
        OutOfOrder,     // a request that matched a later recorded one (Order::Recorded)
        AnswerDiffers,  // a client answered an event otherwise than recorded
        NeverAnswered,  // a client did not answer an event that was answered in the recording
    };
    Kind kind = Kind::Unexpected;
    std::size_t line = 0;  // the conversation's line it concerns; 0 for Unexpected
    std::string text;      // one line of the report
};

// Not copyable. Start, Stop and the destructor belong to the owner's thread; the rest may be
// called from any thread.
class Replay
{
public:
    // Serves `conversation` on a simulator set up by `simulator` (address, port, event time-out;
    // its values, faults and emitted events are not used). Throws std::runtime_error for options
    // that cannot work, as the Simulator does.
    Replay(Conversation conversation, ReplayOptions options = {}, SimulatorOptions simulator = {});
    ~Replay();

    Replay(Replay const&) = delete;
    Replay& operator=(Replay const&) = delete;

    // As the Simulator's; set before Start.
    void SetTranscript(std::function<void(TranscriptLine const&)> sink);
    void Start();
    void Stop();  // idempotent; events still due are not sent
    std::string Address() const;
    std::uint16_t Port() const;

    // Sends the next recorded event that has not gone out yet to its client and waits for the
    // answer; false when none is left or its client has not registered.
    bool SendNextEvent();

    // Whether the clients did just what the conversation holds, so far.
    bool Matches() const;
    std::vector<ReplayDifference> DifferenceList() const;
    // The differences, one line each, naming the conversation's lines; empty when it matches.
    std::string Differences() const;
    // The conversation with what the record modes added.
    Conversation Recorded() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl;
};

}  // namespace Orva::Ipc::Testing
