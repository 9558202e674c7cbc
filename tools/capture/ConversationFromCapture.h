// A conversation taken straight from a capture file, for a program that replays a capture without
// a conversation file in between (what `orva-ipc monitor --read FILE --conversation OUT` writes).
#pragma once

#include <optional>
#include <string>

#include <testing/Conversation.h>

#include "MonitorDecoder.h"

namespace Orva::Ipc::Monitor {

// Reads the capture at `path` (pcap or pcapng, as PacketCapture::Read takes it) and records its
// conversation, narrowed to `client` as ConversationRecorder narrows it. Blocks while it reads;
// any thread may call it. Throws CaptureError when the file cannot be read, and whenever the
// conversation would not be whole: a datagram captured only in part, an exchange still open when
// the capture ends or given up, a time stamp that gives no duration, more bytes than
// MaxConversationBytes. what() names the file, the frame and what is wrong there:
// "app.pcap: frame 7: a datagram captured only in part (orva:ipc:1.0:get:Dhcp)".
Testing::Conversation ConversationFromCapture(std::string const& path, std::optional<int> client,
                                              DecoderSettings settings = {});

}  // namespace Orva::Ipc::Monitor
