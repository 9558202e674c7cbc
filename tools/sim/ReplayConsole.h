// The console of a replay: event next sends the next recorded event (--events on-demand) and
// says whether the client's answer is the recorded one; clients and quit as ever.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "Console.h"
#include "LineWriter.h"
#include "testing/Conversation.h"
#include "testing/Replay.h"

namespace Orva::Ipc::Sim {

// The recorded events that event next can send, in the recorded order: those that name their
// client, as Replay::SendNextEvent takes them.
struct ReplayConsoleEvents
{
    explicit ReplayConsoleEvents(Testing::Conversation const& conversation);

    struct Event
    {
        std::size_t line = 0;  // as the replay's report numbers it
        int client = 0;
        std::string sent;
        std::optional<std::string> answer;  // the recorded one
    };
    std::vector<Event> list;
};

// The commands of a replay served with `events`. The console thread alone runs them; event next
// blocks it until the answer came or the event time-out passed.
ConsoleCommand ReplayCommands(Testing::Replay& replay, ReplayConsoleEvents events,
                              Testing::ReplayOptions::Events mode, bool json, LineWriter& out,
                              LineWriter& errors);

}  // namespace Orva::Ipc::Sim
