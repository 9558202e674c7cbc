// `orva-ipc monitor --conversation FILE`: the recorder's entries written to a conversation file as
// they complete, and at the end one line for each kind of thing the file lacks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ConversationRecorder.h"
#include "MonitorDecoder.h"

namespace Orva::Ipc::Monitor {

// One conversation file being written. Not thread-safe: the monitor's one thread uses it.
class ConversationOutput
{
public:
    enum class Source
    {
        // A live capture: writes `path` itself, the header at once and then each entry's line in
        // one write as soon as it is complete, so that the file is a whole conversation at any
        // moment the monitor stops, by a signal or otherwise.
        Live,
        // A capture file: writes a file beside `path` and puts it in place only in Finish, so
        // that a capture that cannot be read to its end leaves `path` as it was.
        File,
    };
    // Throws CaptureError when the file cannot be created.
    ConversationOutput(std::string path, Source source, std::optional<int> client);
    // Without Finish: removes the file beside `path` (Source::File).
    ~ConversationOutput();
    ConversationOutput(ConversationOutput const&) = delete;
    ConversationOutput& operator=(ConversationOutput const&) = delete;

    // Takes the records of one Decoder::Take or Decoder::Expire. Throws CaptureError when writing
    // fails.
    void Take(std::vector<Record> const& records);
    // The capture is over: writes what is complete, leaves out what still waits and puts the file
    // in place. Throws CaptureError when writing fails.
    void Finish();
    // Says on standard error how many entries were written and each kind of thing the file lacks;
    // true when it lacks nothing.
    bool Report() const;

private:
    void Write(std::vector<Testing::ConversationEntry> const& entries);
    void WriteAll(std::string const& text);

    std::string path;
    std::string writing;  // the file being written: `path`, or the one beside it
    Source source;
    int descriptor = -1;
    bool finished = false;
    ConversationRecorder recorder;
    std::uint64_t bytes = 0;
    std::uint64_t exchanges = 0;
    std::uint64_t events = 0;
    ConversationLosses::Count tooLarge;  // left out: past the bounds a reader takes
};

}  // namespace Orva::Ipc::Monitor
