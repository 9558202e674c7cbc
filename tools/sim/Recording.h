// A recording to serve or learn from: a conversation file, or a capture file read straight into
// its conversation. One opening for every option that takes "a conversation or a capture".
#pragma once

#include <string>

#include "testing/Conversation.h"

namespace Orva::Ipc::Sim {

// What ReadRecording found at a path.
struct Recording
{
    Testing::Conversation conversation;  // its entries, in the recorded order
    bool capture = false;                // read from a pcap or pcapng capture
    // The conversation file's bytes as they were read (comments included), when asked for; empty
    // for a capture.
    std::string text;
};

// Whether the file at `path` begins as a pcap or pcapng capture does; false when it cannot be
// read.
bool IsCaptureFile(std::string const& path);

// Reads the file at `path`: a pcap or pcapng capture (told by its first bytes) through
// orva-ipc-monitor's capture reader, anything else as a conversation file. Blocks while it reads; any
// thread may call it. Throws std::runtime_error whose what() names the file and the line of a
// conversation ("tour.conv:4: ...") or the frame of a capture ("tour.pcap: frame 7: ...") that
// is wrong. `keepText` keeps a conversation file's bytes in Recording::text.
Recording ReadRecording(std::string const& path, bool keepText = false);

}  // namespace Orva::Ipc::Sim
