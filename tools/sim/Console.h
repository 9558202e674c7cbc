// The simulator's standard-input commands: event, clients, quit.
#pragma once

#include "LineWriter.h"
#include "testing/Simulator.h"

namespace Orva::Ipc::Sim {

// Reads commands until end of input or until `stopFd` becomes readable; `quit` raises SIGTERM.
// Results go to `out`, complaints about a command to `errors`; neither blocks this thread.
void ReadCommands(Testing::Simulator& simulator, bool json, int stopFd, LineWriter& out,
                  LineWriter& errors);

}  // namespace Orva::Ipc::Sim
