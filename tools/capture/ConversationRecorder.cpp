// Records the decoder's pairs as conversation entries, in sending order.
#include "ConversationRecorder.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include <IpcProtocol.h>

#include "ByteText.h"

namespace Orva::Ipc::Monitor {

namespace {

using Testing::ConversationEntry;

bool Has(Record const& record, Flag flag)
{
    return std::find(record.flags.begin(), record.flags.end(), flag) != record.flags.end();
}

// Rounded to the nearest millisecond; a negative span (a clock that went back) is none.
std::chrono::milliseconds Milliseconds(std::int64_t us)
{
    return std::chrono::milliseconds(us <= 0 ? 0 : (us + 500) / 1000);
}

// Shown in a message: enough of the line to find it in the capture.
constexpr std::size_t ShownBytes = 60;

// At most this many clients' register times; beyond, the smallest ids are forgotten and their
// events count from the first datagram, as a client's without a register.
constexpr std::size_t MaxRegisteredClients = Decoder::MaxClients;

}  // namespace

void ConversationLosses::Count::Add(ConversationEntry const& entry, std::uint64_t frame)
{
    if (entries++ != 0)
        return;
    firstFrame = frame;
    std::string const sent = entry.kind == ConversationEntry::Kind::Exchange && entry.framed
                                 ? std::string(Protocol::RequestPrefix) + entry.sent
                                 : entry.sent;
    firstSent = Testing::Escaped(std::string_view(sent).substr(0, ShownBytes));
    if (sent.size() > ShownBytes)
        firstSent += "...";
}

bool ConversationLosses::Any() const
{
    return cut.entries + forgotten.entries + unfinished.entries + untimed.entries != 0;
}

ConversationRecorder::ConversationRecorder(std::optional<int> client) : client(client) {}

std::vector<ConversationEntry> ConversationRecorder::Take(std::vector<Record> const& records)
{
    for (auto const& record : records) {
        switch (record.kind) {
        case Kind::Request:
        case Kind::Event: Open(record); break;
        case Kind::Reply:
        case Kind::Answer: Close(record); break;
        case Kind::NoReply:
        case Kind::NoAnswer: Unanswered(record); break;
        }
    }
    std::vector<ConversationEntry> out;
    Pass(out);
    while (heldBytes > MaxHeldBytes) {
        GiveUpOldest();
        Pass(out);
    }
    return out;
}

std::vector<ConversationEntry> ConversationRecorder::Finish()
{
    std::vector<ConversationEntry> out;
    for (auto& [number, waiting] : pending)
        if (!waiting.complete) {
            losses.unfinished.Add(waiting.entry, waiting.frame);
            waiting.complete = true;
            waiting.leftOut = true;
        }
    Pass(out);
    return out;
}

void ConversationRecorder::Open(Record const& record)
{
    bool const event = record.kind == Kind::Event;
    // A request whose client is unknown may be the chosen client's: kept (see the header).
    if (client && record.clientId && *record.clientId != *client)
        return;
    if (!startUs)
        startUs = record.timeUs;

    Pending waiting;
    auto& entry = waiting.entry;
    entry.kind = event ? ConversationEntry::Kind::Event : ConversationEntry::Kind::Exchange;
    entry.client = record.clientId;
    std::string_view sent = record.data;
    entry.framed = event || !Has(record, Flag::NoPrefix);
    if (!event && entry.framed)
        sent.remove_prefix(Protocol::RequestPrefix.size());
    entry.sent = std::string(sent);
    waiting.frame = record.frame;
    waiting.sentUs = record.timeUs;
    waiting.cut = Has(record, Flag::Cut);
    waiting.untimed = !record.timeKnown;
    waiting.registers = !event && record.command == "register" && record.clientId.has_value();
    if (event) {
        auto const registered = record.clientId ? registeredUs.find(*record.clientId)
                                                : registeredUs.end();
        std::int64_t const fromUs = registered != registeredUs.end() ? registered->second
                                                                     : *startUs;
        entry.at = Milliseconds(record.timeUs - fromUs);
        // The client drops an empty datagram without a word: nothing will answer it.
        waiting.complete = Has(record, Flag::Empty);
    }
    heldBytes += Size(waiting);
    pending.emplace(record.number, std::move(waiting));
}

void ConversationRecorder::Close(Record const& record)
{
    // A late reply (its NoReply came first), one that answers nothing, one to a request of
    // another client or to one given up: none changes what the client saw.
    auto const found = pending.find(record.answers);
    if (record.answers == 0 || found == pending.end() || found->second.complete)
        return;
    Pending& waiting = found->second;
    heldBytes -= Size(waiting);
    waiting.entry.answer = record.data;
    waiting.complete = true;
    waiting.cut = waiting.cut || Has(record, Flag::Cut);
    if (record.took)
        waiting.entry.took = Milliseconds(record.took->count());
    else
        waiting.untimed = true;
    if (waiting.registers && !waiting.cut && record.timeKnown) {
        registeredUs[*waiting.entry.client] = record.timeUs;
        while (registeredUs.size() > MaxRegisteredClients)
            registeredUs.erase(registeredUs.begin());
    }
    heldBytes += Size(waiting);
}

void ConversationRecorder::Unanswered(Record const& record)
{
    auto const found = pending.find(record.number);
    if (found == pending.end() || found->second.complete)
        return;
    Pending& waiting = found->second;
    waiting.complete = true;
    if (Has(record, Flag::Forgotten)) {
        // Whether an answer came is not known: the entry cannot be written truthfully.
        losses.forgotten.Add(waiting.entry, waiting.frame);
        waiting.leftOut = true;
    }
}

void ConversationRecorder::GiveUpOldest()
{
    // The oldest entry still open holds back everything behind it.
    for (auto& [number, waiting] : pending)
        if (!waiting.complete) {
            losses.forgotten.Add(waiting.entry, waiting.frame);
            waiting.complete = true;
            waiting.leftOut = true;
            return;
        }
}

void ConversationRecorder::Pass(std::vector<ConversationEntry>& out)
{
    while (!pending.empty() && pending.begin()->second.complete) {
        Pending& waiting = pending.begin()->second;
        heldBytes -= Size(waiting);
        if (waiting.leftOut) {
            // Counted where it was left out.
        } else if (waiting.cut) {
            losses.cut.Add(waiting.entry, waiting.frame);
        } else {
            if (waiting.untimed)
                losses.untimed.Add(waiting.entry, waiting.frame);
            out.push_back(std::move(waiting.entry));
        }
        pending.erase(pending.begin());
    }
}

std::size_t ConversationRecorder::Size(Pending const& pending)
{
    // What an entry costs beside its bytes: its node and fields.
    constexpr std::size_t Overhead = 256;
    return Overhead + pending.entry.sent.size() +
           (pending.entry.answer ? pending.entry.answer->size() : 0);
}

}  // namespace Orva::Ipc::Monitor
