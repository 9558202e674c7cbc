// The run both servers share: the simulator and the replay stand behind one console, one
// transcript and one ready line.
#pragma once

#include <csignal>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include <unistd.h>

#include "Console.h"
#include "LineWriter.h"
#include "Transcript.h"

namespace Orva::Ipc::Sim {

// Starts `server` (a Testing::Simulator or a Testing::Replay) with its transcript on standard
// output unless `quiet`, writes the ready line, serves the console that `commands` makes until a
// stop signal, runs `stopping` then (while a command may still run) and stops the server. Every
// line goes through writers that never block a reply. `beforeStart` may hand `errors` to the
// server. Each end but Whole is said on standard error.
enum class ServeEnd
{
    NotStarted,
    Whole,
    TranscriptCut,  // transcript lines were dropped: the run's record is not whole
};

template <typename Server>
ServeEnd Serve(Server& server, bool quiet, bool json, sigset_t const& stopSignals,
               std::function<ConsoleCommand(LineWriter& out, LineWriter& errors)> const& commands,
               std::function<void(LineWriter& errors)> const& beforeStart = {},
               std::function<void()> const& stopping = {})
{
    LineWriter out(STDOUT_FILENO, MaxQueuedOutput,
                   [json](std::uint64_t count) { return DroppedText(count, json); });
    LineWriter errors(STDERR_FILENO, MaxQueuedOutput);
    if (!quiet)
        server.SetTranscript([json, &out](Testing::TranscriptLine const& line) {
            out.Write(TranscriptText(line, json));
        });
    if (beforeStart)
        beforeStart(errors);
    try {
        server.Start();
    } catch (std::exception const& error) {
        out.Stop(OutputGrace);
        errors.Write(std::string("orva-ipc-sim: ") + error.what());
        errors.Stop(ErrorGrace);
        return ServeEnd::NotStarted;
    }
    out.Write("orva-ipc-sim: listening on " + server.Address() + ":" +
              std::to_string(server.Port()));

    ServeConsole(commands(out, errors), stopSignals, errors, stopping);
    server.Stop();
    std::uint64_t const dropped = out.Stop(OutputGrace);
    if (dropped > 0)
        errors.Write("orva-ipc-sim: " + std::to_string(dropped) +
                     " transcript lines dropped: standard output was not read in time");
    errors.Stop(ErrorGrace);
    return dropped > 0 ? ServeEnd::TranscriptCut : ServeEnd::Whole;
}

}  // namespace Orva::Ipc::Sim
