// The simulator's printed lines: one transcript line per datagram or note, readable or JSON.
#pragma once

#include <string>

#include "testing/Simulator.h"

namespace Orva::Ipc::Sim {

// "DIRECTION KIND [CLIENT] PEER #EVENT DATA" with the data escaped (Escaped), or, for `json`, one
// JSON object with the fields t, kind, client, peer, data (lossless, BytesToJson) and event. The
// event's number is there only on the lines about an event: the event, its answer or no-answer.
std::string TranscriptText(Testing::TranscriptLine const& line, bool json);

// The list of registered clients, one line each, in the same two forms.
std::string ClientsText(std::vector<Testing::ClientInfo> const& clients, bool json);

// The note that `count` transcript lines were dropped because standard output was not read.
std::string DroppedText(std::uint64_t count, bool json);

// Undoes Escaped for the --reply-bytes text, so that CR LF can be given on a command line.
std::string Unescaped(std::string const& text);

}  // namespace Orva::Ipc::Sim
