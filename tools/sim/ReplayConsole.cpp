// The replay's console commands. event next keeps its own place in the recorded events, beside
// the replay's: it is the only caller of SendNextEvent, so the two move together.
#include "ReplayConsole.h"

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "ReplayRules.h"
#include "Transcript.h"

namespace Orva::Ipc::Sim {

namespace {

using Testing::ReplayCheck;
using Testing::ReplayDifference;

// As the replay's report names it, so that every line about a recorded event reads
// "line N: event DATAGRAM to client ID ...", from event next as in the report.
std::string EventName(ReplayConsoleEvents::Event const& event)
{
    return "line " + std::to_string(event.line) + ": event " + Testing::Shown(event.sent) +
           " to client " + std::to_string(event.client);
}

// The differences the replay found so far on the conversation's line `line`.
std::vector<ReplayDifference> DifferencesOn(Testing::Replay const& replay, std::size_t line)
{
    // The replay's order is kept, so the back() that EventNext::Run reports is the last one listed
    // for that line.
    std::vector<ReplayDifference> on;
    for (auto& difference : replay.DifferenceList(ReplayCheck::SoFar))
        if (difference.line == line)
            on.push_back(std::move(difference));
    return on;
}

// The state behind event next. It holds references to the replay and both writers, so it must not
// outlive them. The index next has to advance exactly when the replay moves past an event;
// otherwise the text would name one event while another is sent.
struct EventNext
{
    Testing::Replay& replay;
    ReplayConsoleEvents events;
    std::size_t next = 0;
    bool json;
    LineWriter& out;
    LineWriter& errors;

    void Result(ReplayConsoleEvents::Event const& event, bool matches, std::string const& text)
    {
        // dump() without an indent gives the whole object on one line, so a reader can take the
        // output line by line.
        if (json)
            out.Write(nlohmann::json{
                {"kind", "event-next"},
                {"line", event.line},
                {"client", event.client},
                {"matches", matches},
                {"data",
                 text}}.dump());
        else
            out.Write("event next: " + text);
    }

    void Run()
    {
        if (next >= events.list.size()) {
            errors.Write("orva-ipc-sim: event next: every recorded event has gone out");
            return;
        }
        auto const& event = events.list[next];
        // Checked before anything is sent, so that an event whose client is missing keeps its
        // place: neither index moves, and the same event is tried again at the next command.
        auto const clients = replay.Clients();
        if (std::none_of(clients.begin(), clients.end(), [&event](Testing::ClientInfo const& c) {
                return c.clientId == event.client;
            })) {
            errors.Write("orva-ipc-sim: event next: " + EventName(event) + " waits: client " +
                         std::to_string(event.client) +
                         " is not registered; run it, then event next again");
            return;
        }
        bool const sent = replay.SendNextEvent();
        // Looked up after the send, by the event's line, since a bare true from SendNextEvent does
        // not say whether the answer was the recorded one.
        auto const differences = DifferencesOn(replay, event.line);
        // Sent, or found undeliverable after all (its client went away meanwhile): either way
        // the replay has moved on to the next one.
        if (sent || !differences.empty())
            ++next;
        // A difference outranks sent: an event that went out but was answered otherwise is
        // reported with matches false. With neither, next has stayed where it was and the message
        // goes to the errors.
        if (!differences.empty())
            Result(event, false, differences.back().text);
        else if (sent)
            Result(event, true,
                   EventName(event) + " answered " + Testing::AnswerText(event.answer) +
                       ", as recorded");
        else
            errors.Write("orva-ipc-sim: event next: " + EventName(event) +
                         " was not sent (the replay is stopping, or its client went away)");
    }
};

}  // namespace

ReplayConsoleEvents::ReplayConsoleEvents(Testing::Conversation const& conversation)
{
    // Of the exact size: a long conversation's events are not held twice while the list grows.
    list.reserve(static_cast<std::size_t>(
        std::count_if(conversation.entries.begin(), conversation.entries.end(),
                      [](Testing::ConversationEntry const& entry) {
                          return entry.kind == Testing::ConversationEntry::Kind::Event &&
                                 entry.client.has_value();
                      })));
    for (std::size_t i = 0; i < conversation.entries.size(); ++i) {
        auto const& entry = conversation.entries[i];
        if (entry.kind != Testing::ConversationEntry::Kind::Event || !entry.client)
            continue;
        list.push_back(
            Event{entry.line != 0 ? entry.line : i + 1, *entry.client, entry.sent, entry.answer});
    }
}

ConsoleCommand ReplayCommands(Testing::Replay& replay, ReplayConsoleEvents events,
                              Testing::ReplayOptions::Events mode, bool json, LineWriter& out,
                              LineWriter& errors)
{
    // Shared, so that copies of the returned command advance one common place in the events. The
    // braces fill EventNext's fields in their declared order; the 0 is next.
    auto next =
        std::make_shared<EventNext>(EventNext{replay, std::move(events), 0, json, out, errors});
    bool const onDemand = mode == Testing::ReplayOptions::Events::OnDemand;
    return [next, onDemand, &replay, json, &out, &errors](std::vector<std::string> const& words) {
        // The first word is read without a check, so the caller must pass at least one.
        if (words[0] == "clients") {
            out.Write(ClientsText(replay.Clients(), json));
            return;
        }
        // Exactly two words: "event next 3" falls through to the refusal of other events below.
        if (words[0] == "event" && words.size() == 2 && words[1] == "next") {
            if (onDemand)
                next->Run();
            else
                errors.Write("orva-ipc-sim: event next needs --events on-demand: without it the "
                             "recorded events go out at their recorded times");
            return;
        }
        if (words[0] == "event") {
            errors.Write("orva-ipc-sim: a replay sends only the recorded events: event next "
                         "(with --events on-demand); other events need the plain simulator");
            return;
        }
        errors.Write("orva-ipc-sim: unknown command '" + words[0] +
                     "' (event next, clients, quit)");
    };
}

}  // namespace Orva::Ipc::Sim
