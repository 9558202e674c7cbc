// `orva-ipc-sim --replay FILE`: a conversation or capture served through Testing::Replay, its
// options mapped onto ReplayOptions, the difference report at the end and, in the record modes,
// the recorded conversation saved whole.
#pragma once

#include <csignal>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "testing/Replay.h"
#include "testing/Simulator.h"

namespace Orva::Ipc::Sim {

// The replay's part of the command line, as given.
struct ReplayArguments
{
    std::string file;  // --replay: a conversation file, or a pcap or pcapng capture
    std::string match{"line"};
    std::string order{"first-unused"};
    std::string timing{"recorded"};  // recorded, none or xF
    std::string unmatched;           // escaped as for --reply-bytes
    bool unmatchedGiven = false;     // --unmatched was given
    bool unmatchedSilent = false;
    std::string events{"recorded"};
    std::string record{"none"};
    std::string forward;  // ADDRESS[:PORT]
    std::string save;
    bool expect = false;
};

// Adds the replay's options, in a group of their own, to `app`.
void AddReplayOptions(CLI::App& app, ReplayArguments& arguments);

// Why the command line makes no sense (an option of the replay without --replay, or one of the
// plain simulator's with it, options that contradict each other), as one message that says what
// to do; empty when it does. Call after parsing.
std::string ReplayUsageProblem(CLI::App const& app, ReplayArguments const& arguments,
                               Testing::SimulatorOptions const& simulator);

// The ReplayOptions the arguments give; nullopt with `problem` set for a value that cannot be one
// (a --timing factor that is no finite number from 0, a --forward address beyond 127.0.0.0/8).
std::optional<Testing::ReplayOptions> ToReplayOptions(ReplayArguments const& arguments,
                                                      std::string& problem);

// Serves the replay until SIGINT, SIGTERM or quit and returns the exit status: 1 when the file
// is refused (before anything is bound), the port is taken, the recorded conversation could not
// be saved, or, with --expect, the clients did otherwise than the file holds; else 0.
// `stopSignals` are blocked in this thread already, and no other thread has started.
int RunReplay(ReplayArguments const& arguments, Testing::ReplayOptions const& options,
              Testing::SimulatorOptions const& simulator, bool quiet, bool json,
              sigset_t const& stopSignals);

}  // namespace Orva::Ipc::Sim
