// Opening a recording: the capture's magic number decides, so that a capture named .conv or a
// conversation named .pcap is still read for what it is.
#include "Recording.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "MonitorProgram.h"

namespace Orva::Ipc::Sim {

// The first four bytes of a pcap file (either byte order, micro- or nanosecond stamps) and of a
// pcapng file (its section header block); a conversation file begins with '{', '#' or a blank.
bool IsCaptureFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::array<unsigned char, 4> head{};
    if (!in.read(reinterpret_cast<char*>(head.data()), head.size()))
        return false;
    std::uint32_t const magic = std::uint32_t(head[0]) << 24 | std::uint32_t(head[1]) << 16 |
                                std::uint32_t(head[2]) << 8 | std::uint32_t(head[3]);
    for (std::uint32_t const known :
         {0xa1b2c3d4u, 0xd4c3b2a1u, 0xa1b23c4du, 0x4d3cb2a1u, 0x0a0d0d0au})
        if (magic == known)
            return true;
    return false;
}

Recording ReadRecording(std::string const& path, bool keepText)
{
    Recording recording;
    if (IsCaptureFile(path)) {
        recording.capture = true;
        // Every client's entries: the replay serves each to its own id.
        recording.conversation =
            Testing::ParseConversation(Tools::ConversationTextOfCapture(path), path);
        return recording;
    }
    if (!keepText) {
        recording.conversation = Testing::ReadConversation(path);
        return recording;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Testing::ConversationError(path + ": cannot be opened", 0);
    // One byte past the bound is enough for the reader to refuse the file as too large.
    std::string text;
    std::array<char, 65536> chunk{};
    while (text.size() <= Testing::MaxConversationBytes &&
           (in.read(chunk.data(), chunk.size()) || in.gcount() > 0))
        text.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
    if (in.bad())
        throw Testing::ConversationError(path + ": cannot be read", 0);
    recording.conversation = Testing::ParseConversation(text, path);
    recording.text = std::move(text);
    return recording;
}

}  // namespace Orva::Ipc::Sim
