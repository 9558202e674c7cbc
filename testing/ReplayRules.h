// The replay's rules that need no state: what requests are compared by, whose a request is, how
// a matched get's values follow the request's key order, how times scale and how bytes are shown
// in the report.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "testing/Conversation.h"
#include "testing/Replay.h"
#include "testing/Simulator.h"

namespace Orva::Ipc::Testing {

// Bytes for one line of the report: escaped, and cut after 200 bytes with the whole size told.
std::string Shown(std::string_view bytes);
// A request line for the report; one without the frame prefix says so.
std::string RequestText(std::string_view line, bool framed);
// An answer for the report, quoted, or "no answer".
std::string AnswerText(std::optional<std::string> const& answer);

// A recorded time times `scale`, cut to SimulatorMaxHold.
std::chrono::milliseconds Scaled(std::chrono::milliseconds recorded, double scale);

// The client a request comes from, -1 when unknown (see ReplayRules.cpp).
int ClientOf(IncomingRequest const& request);
// Whether it is a register line of a known client.
bool IsRegister(IncomingRequest const& request);

// What requests are compared by: requests with equal keys match. `text` views the line itself
// or, for a get or set matched in any key order, its sorted fields written into the `sorted`
// that KeyOf was given, so that a key of a recorded line costs no copy of it.
struct MatchKey
{
    enum class Form : unsigned char
    {
        Unframed,  // the whole datagram, without the frame prefix
        Line,      // a request line, byte for byte
        Fields,    // a get's keys or a set's pairs, sorted, each behind its length
    };
    Form form = Form::Line;
    std::string_view text;

    friend bool operator==(MatchKey const& a, MatchKey const& b)
    {
        return a.form == b.form && a.text == b.text;
    }
};
// Hashes a MatchKey for an unordered container.
struct MatchKeyHash
{
    std::size_t operator()(MatchKey const& key) const;
};
MatchKey KeyOf(std::string_view line, bool framed, ReplayOptions::Match match, std::string& sorted);
// The reply for `request` matched with `recorded` by key set: a get's values in the request's
// key order; anything else as recorded.
std::optional<std::string> InRequestOrder(ConversationEntry const& recorded,
                                          std::string const& request);

}  // namespace Orva::Ipc::Testing
