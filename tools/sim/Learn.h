// `orva-ipc-sim --learn FILE --state FILE`: seeds a state file with the values a recording (a
// conversation or a capture) shows the device holding, so that a plain simulator starts from the
// device's real values.
#pragma once

#include <string>

namespace Orva::Ipc::Sim {

// Adds the values of the recording at `conversationPath` (read by ReadRecording) to the state file at `statePath`
// (created when missing; the values it holds already stay unless the conversation shows others)
// and returns the exit status: 0 when every value was taken, 1 when the conversation or the state
// file is refused, it shows no value, or a value cannot be stored (each is named on standard
// error; the others are still written).
int Learn(std::string const& conversationPath, std::string const& statePath);

}  // namespace Orva::Ipc::Sim
