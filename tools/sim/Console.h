// The simulator's standard-input console: command lines read on a thread of their own while the
// main thread waits for the stop signals, and the plain simulator's commands.
#pragma once

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "LineWriter.h"
#include "testing/Simulator.h"

namespace Orva::Ipc::Sim {

// Runs one command line, given as its words (never empty); `quit` never reaches it. Results go
// to standard output, complaints to standard error, through LineWriters that never block.
using ConsoleCommand = std::function<void(std::vector<std::string> const& words)>;

// The plain simulator's commands: event [--to ID] NAME [ARGS...], clients.
ConsoleCommand SimulatorCommands(Testing::Simulator& simulator, bool json, LineWriter& out,
                                 LineWriter& errors);

// Reads command lines from standard input on a thread of its own and gives each to `run` (quit
// raises SIGTERM), until SIGINT or SIGTERM arrives: then runs `stopping` on this thread while a
// command may still be running, and ends the console thread. `stopSignals` must be blocked in
// every thread of the process, this one included. End of input does not stop it.
void ServeConsole(ConsoleCommand const& run, sigset_t const& stopSignals, LineWriter& errors,
                  std::function<void()> const& stopping = {});

}  // namespace Orva::Ipc::Sim
