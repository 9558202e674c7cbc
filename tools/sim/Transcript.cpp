// The simulator's printed lines.
#include "Transcript.h"

#include <cctype>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ByteText.h"

namespace Orva::Ipc::Sim {

namespace {

using Testing::TranscriptLine;

// Turns transcript lines, client lists and drop counts into printable text, each either readable
// or as JSON, and decodes the backslash escapes of a command-line argument. TranscriptText joins
// the small helpers for kind, direction and client into one line. The functions share no state and
// return text without a final line break, leaving the writing to the caller.
char const* KindName(TranscriptLine::Kind kind)
{
    switch (kind) {
    case TranscriptLine::Kind::Request: return "request";
    case TranscriptLine::Kind::Reply: return "reply";
    case TranscriptLine::Kind::Event: return "event";
    case TranscriptLine::Kind::Answer: return "answer";
    case TranscriptLine::Kind::NoAnswer: return "no-answer";
    case TranscriptLine::Kind::Fault: return "fault";
    case TranscriptLine::Kind::Note: return "note";
    }
    // Reached only by a value outside the cases above; it then reads as a note.
    return "note";
}

char const* Direction(TranscriptLine::Kind kind)
{
    switch (kind) {
    case TranscriptLine::Kind::Request:
    case TranscriptLine::Kind::Answer: return "<-";
    case TranscriptLine::Kind::Reply:
    case TranscriptLine::Kind::Event: return "->";
    default: return "--";
    }
}

std::string ClientText(int clientId)
{
    // A negative id means that no client is known.
    return clientId < 0 ? "[-]" : "[" + std::to_string(clientId) + "]";
}

}  // namespace

std::string TranscriptText(TranscriptLine const& line, bool json)
{
    if (json) {
        nlohmann::json object;
        object["t"] = line.time.count();
        object["kind"] = KindName(line.kind);
        object["client"] = line.clientId < 0 ? nlohmann::json() : nlohmann::json(line.clientId);
        object["peer"] = line.peer;
        // dump throws on a string that is not valid UTF-8, so raw datagram bytes must go through
        // BytesToJson first.
        object["data"] = Testing::BytesToJson(line.data);
        if (line.event != 0)
            object["event"] = line.event;
        return object.dump();
    }
    std::ostringstream text;
    text << Direction(line.kind) << ' ' << KindName(line.kind) << ' ' << ClientText(line.clientId);
    if (!line.peer.empty())
        text << ' ' << line.peer;
    if (line.event != 0)
        text << " #" << line.event;
    text << ' ' << Testing::Escaped(line.data);
    return text.str();
}

std::string ClientsText(std::vector<Testing::ClientInfo> const& clients, bool json)
{
    std::string text;
    for (auto const& client : clients) {
        if (!text.empty())
            text += '\n';
        if (json)
            text += nlohmann::json{{"kind", "client"},
                                   {"client", client.clientId},
                                   {"events", client.eventPeer},
                                   {"requests", client.requestPeer}}
                        .dump();
        else
            text += "client " + std::to_string(client.clientId) + " events " + client.eventPeer +
                    " requests " + client.requestPeer;
    }
    // With JSON an empty list stays an empty text, so that no line appears that is not an object.
    if (clients.empty() && !json)
        text = "no clients registered";
    return text;
}

std::string DroppedText(std::uint64_t count, bool json)
{
    std::string const note =
        std::to_string(count) + " transcript lines dropped: standard output was not read in time";
    if (json)
        return nlohmann::json{{"kind", "note"}, {"client", nullptr}, {"peer", ""}, {"data", note}}
            .dump();
    return "-- note [-] " + note;
}

std::string Unescaped(std::string const& text)
{
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept.
        if (text[i] != '\\' || i + 1 == text.size()) {
            bytes += text[i];
            continue;
        }
        char const next = text[++i];
        // Both digits must be there. For \x0d, i stands on the x at 1, 1 + 2 is below the size 4,
        // "0d" gives byte 13 and i moves to 3, the last digit. With \x4 the test fails and the
        // default case yields "x4".
        bool const hex = next == 'x' && i + 2 < text.size() &&
                         std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                         std::isxdigit(static_cast<unsigned char>(text[i + 2]));
        if (hex) {
            bytes += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
            continue;
        }
        switch (next) {
        case 'r': bytes += '\r'; break;
        case 'n': bytes += '\n'; break;
        case 't': bytes += '\t'; break;
        case '0': bytes += '\0'; break;
        default: bytes += next;  // "\\" and any other escaped byte stand for themselves
        }
    }
    return bytes;
}

}  // namespace Orva::Ipc::Sim
