// A conversation: what one or more clients and the device's server said to each other, in the
// order it was said. Recorded from a capture by `orva-ipc monitor --conversation`, served again
// by `orva-ipc-sim --replay` and by Testing::Replay. The file is text, one JSON object per line,
// bytes that are not UTF-8 as {"hex": "..."}; docs/CONVERSATIONS.md describes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <istream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "OrvaIpcExport.h"

namespace Orva::Ipc::Testing {

// One line of a conversation: a request and the server's reply, or an event and the client's
// answer.
struct ConversationEntry
{
    // What the entry records.
    enum class Kind
    {
        Exchange,  // a request to the server and its reply
        Event,     // an event to a client's listener and the client's answer
    };
    Kind kind = Kind::Exchange;  // an exchange or an event
    // Whose it was. An event always names its client (its port tells); a request only when the
    // capture tells (its line names the client, or it came from a socket that did).
    std::optional<int> client;
    // Exchange only: the request began with the frame prefix. (Beside the small fields: a
    // conversation of millions of entries holds one record each.)
    bool framed = true;
    // Exchange: the request line after the frame prefix, or the whole datagram when `framed` is
    // false. Event: the event datagram, whole.
    std::string sent;
    // The reply or the client's answer, unchanged; nullopt when none came within the wait.
    std::optional<std::string> answer;
    std::chrono::milliseconds took{0};  // from what was sent to its answer
    // Event only: from the answer to the client's register (or, without one, from the first
    // datagram of the conversation) to the event.
    std::chrono::milliseconds at{0};
    std::size_t line = 0;  // its line in the file it was read from (from 1); 0 when not read

    // The same record, wherever it was read from (`line` is not compared).
    friend bool operator==(ConversationEntry const& a, ConversationEntry const& b)
    {
        return a.kind == b.kind && a.client == b.client && a.sent == b.sent &&
               a.framed == b.framed && a.answer == b.answer && a.took == b.took && a.at == b.at;
    }
};

// A whole conversation, as a file holds it.
struct Conversation
{
    std::vector<ConversationEntry> entries;  // in the order the requests and events were sent
};

// A conversation file that cannot be read; what() names the file, the line and what is wrong
// there: "session.conv:4: \"ms\" must be a whole number of milliseconds from 0".
struct ConversationError : std::runtime_error
{
    // `what` names the file and the line; `line` is that line.
    ConversationError(std::string const& what, std::size_t line)
        : std::runtime_error(what), line(line)
    {
    }
    std::size_t line;  // 0: the file as a whole (cannot be opened, too large)
};

// The first line of every conversation file.
std::string ConversationHeader();
// The line of one entry, without the line feed. The same entry always gives the same line, so
// that a conversation recorded again differs only where the traffic did.
std::string ConversationLine(ConversationEntry const& entry);
// The whole file: the header and one line per entry, each ended by a line feed.
std::string ConversationText(Conversation const& conversation);

// Reads a conversation; `name` goes into the errors. Throws ConversationError for the first line
// that is wrong: a missing or unknown header, a line that is not a JSON object (a number beyond
// a double included), a key given twice in one object, a missing, unknown or ill-typed field, a
// line or file beyond the bounds below. What it returns holds each entry once, in a vector of
// the exact size.
Conversation ParseConversation(std::istream& in, std::string const& name);
// The same for a text in memory.
Conversation ParseConversation(std::string_view text, std::string const& name = "conversation");
// Reads the file at `path`. Throws ConversationError, also when it cannot be opened.
Conversation ReadConversation(std::string const& path);
// Writes the file at `path`, replacing it whole or not at all. Throws std::runtime_error.
void WriteConversation(std::string const& path, Conversation const& conversation);

// The longest line read: a datagram of 65507 bytes in hex fits.
constexpr std::size_t MaxConversationLine = std::size_t(256) << 10;
// The largest file read: a day of the device's traffic fits.
constexpr std::size_t MaxConversationBytes = std::size_t(256) << 20;
// The longest time a file may give for "ms" and "at_ms": a recording of a month.
constexpr std::chrono::milliseconds MaxConversationTime{31LL * 24 * 3600 * 1000};

// The values the conversation shows the device holding: every value of a successful `get` reply,
// and every key of a `set` that was answered "OK"; a later one replaces an earlier one.
std::map<std::string, std::string> LearnValues(Conversation const& conversation);

}  // namespace Orva::Ipc::Testing
