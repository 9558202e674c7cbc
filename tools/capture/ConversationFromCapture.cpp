// Reads a capture file through the decoder and the recorder into a conversation.
#include "ConversationFromCapture.h"

#include <cstdint>
#include <string>
#include <vector>

#include "ConversationRecorder.h"
#include "PacketCapture.h"

namespace Orva::Ipc::Monitor {

namespace {

// The first of the losses, as one line: which frame, what happened, which request or event.
std::string FirstLoss(ConversationLosses const& losses)
{
    struct Reason
    {
        ConversationLosses::Count const& count;
        char const* what;
    };
    // On a tie the row listed first wins, as the comparison below is strict.
    Reason const reasons[] = {
        {losses.cut, "a datagram captured only in part"},
        {losses.forgotten, "given up: more exchanges open at once than the monitor holds"},
        {losses.unfinished, "no reply or answer before the capture ended"},
        {losses.untimed, "its time stamps give no duration"},
    };
    // Picks the loss that came earliest in the capture, whatever its kind: with a cut datagram at
    // frame 12 and an unfinished request at frame 7, the message is about frame 7.
    Reason const* first = nullptr;
    for (auto const& reason : reasons)
        if (reason.count.entries != 0 &&
            (first == nullptr || reason.count.firstFrame < first->count.firstFrame))
            first = &reason;
    if (first == nullptr)
        return {};
    return "frame " + std::to_string(first->count.firstFrame) + ": " + first->what + " (" +
           first->count.firstSent + ")";
}

std::size_t Bytes(Testing::ConversationEntry const& entry)
{
    return entry.sent.size() + (entry.answer ? entry.answer->size() : 0);
}

}  // namespace

Testing::Conversation ConversationFromCapture(std::string const& path, std::optional<int> client,
                                              DecoderSettings settings)
{
    auto capture = PacketCapture::Read(path);
    Decoder decoder(settings);
    ConversationRecorder recorder(client);
    Testing::Conversation conversation;
    std::size_t bytes = 0;
    auto const keep = [&](std::vector<Testing::ConversationEntry> entries) {
        for (auto& entry : entries) {
            // The sum runs over all calls of keep, and the entry is counted before it is stored,
            // so the conversation stays within the limit.
            bytes += Bytes(entry);
            if (bytes > Testing::MaxConversationBytes)
                throw CaptureError(path + ": more than " +
                                   std::to_string(Testing::MaxConversationBytes >> 20) +
                                   " MiB of requests and replies, more than a conversation holds");
            conversation.entries.push_back(std::move(entry));
        }
    };
    Datagram datagram;
    while (true) {
        PacketCapture::Next next = PacketCapture::Next::End;
        try {
            next = capture->Read(datagram);
        } catch (CaptureError const& error) {
            throw CaptureError(path + ": " + error.what());
        }
        if (next == PacketCapture::Next::End)
            break;
        // A result that is neither End nor Datagram carries nothing to decode and the loop reads
        // on.
        if (next == PacketCapture::Next::Datagram)
            keep(recorder.Take(decoder.Take(datagram)));
    }
    // Decoder::Finish is left out on purpose of the count: its NoReply records carry no Forgotten
    // flag, so the recorder would write the open requests as plainly unanswered instead of
    // counting them as unfinished.
    keep(recorder.Finish());
    // Asked only after recorder.Finish, which adds the unfinished entries. Untimed ones fail here
    // too, although they are already in the conversation.
    if (recorder.Losses().Any())
        throw CaptureError(path + ": " + FirstLoss(recorder.Losses()));
    return conversation;
}

}  // namespace Orva::Ipc::Monitor
