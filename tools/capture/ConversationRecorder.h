// Turns the monitor's records into the entries of a conversation (testing/Conversation.h): each
// request with its reply, each event with its answer, in the order they were sent. Knows no socket
// and no capture library, so that a test can feed it records directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <testing/Conversation.h>

#include "MonitorDecoder.h"

namespace Orva::Ipc::Monitor {

// What a recording could not hold as it happened. Each count keeps its first case, so that a
// message can point at it.
struct ConversationLosses
{
    struct Count
    {
        std::uint64_t entries = 0;
        std::uint64_t firstFrame = 0;  // in the capture; 0 when not read from a file
        std::string firstSent;         // the request or event of the first, escaped and shortened

        void Add(Testing::ConversationEntry const& entry, std::uint64_t frame);
    };
    Count cut;         // left out: a datagram of the entry was captured only in part
    Count forgotten;   // left out: more was open at once than the decoder or recorder holds
    Count unfinished;  // left out: still waiting for its reply or answer when the capture ended
    Count untimed;     // written, but with "ms" or "at_ms" 0: the capture's stamps give no time

    bool Any() const;
};

// Takes the decoder's records in the order the decoder gives them and hands on each entry once it
// and every entry sent before it are complete: a request once its reply or its NoReply came, an
// event once its answer or its NoAnswer came. What it holds is bounded: the decoder gives every
// open exchange a verdict within its wait, and beyond MaxHeldBytes the oldest open entry is given
// up (ConversationLosses::forgotten). Not thread-safe: one thread feeds it.
//
// Clients: an event always names its client (its port), a request only when the decoder could
// tell (a register, unregister or status line, or a socket such a line came from). The library's
// request sockets change port after every reply, so most gets and sets have no client (null).
// Narrowed to one client, the recorder keeps that client's entries and the requests whose client
// is not known, since the reader of one application's conversation expects its gets and sets;
// they stay null, as the capture cannot tell whose they are.
class ConversationRecorder
{
public:
    explicit ConversationRecorder(std::optional<int> client = std::nullopt);

    // Takes the records of one Decoder::Take or Decoder::Expire; returns the entries complete now,
    // in sending order. The records of Decoder::Finish are not for it: call Finish instead.
    std::vector<Testing::ConversationEntry> Take(std::vector<Record> const& records);
    // The capture is over: whatever still waits for its answer is left out (unfinished), and the
    // complete entries behind it are returned.
    std::vector<Testing::ConversationEntry> Finish();

    ConversationLosses const& Losses() const { return losses; }

    // At most this many bytes of entries waiting behind an open one.
    static constexpr std::size_t MaxHeldBytes = std::size_t(64) << 20;

private:
    struct Pending
    {
        Testing::ConversationEntry entry;
        std::uint64_t frame = 0;
        std::int64_t sentUs = 0;
        bool complete = false;
        bool cut = false;
        bool leftOut = false;  // counted among the losses already; never written
        bool untimed = false;
        bool registers = false;  // a register of a known client: its reply starts the client's "at"
    };

    void Open(Record const& record);
    void Close(Record const& record);
    void Unanswered(Record const& record);
    void GiveUpOldest();
    void Pass(std::vector<Testing::ConversationEntry>& out);
    static std::size_t Size(Pending const& pending);

    std::optional<int> client;
    std::map<std::uint64_t, Pending> pending;  // by the record number of the request or event
    std::size_t heldBytes = 0;
    std::optional<std::int64_t> startUs;       // of the first datagram recorded
    std::map<int, std::int64_t> registeredUs;  // when each client's register was answered
    ConversationLosses losses;
};

}  // namespace Orva::Ipc::Monitor
