// Writes the conversation file of `orva-ipc monitor --conversation`.
#include "MonitorConversation.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <testing/Conversation.h>

#include "PacketCapture.h"
#include "StateFile.h"

namespace Orva::Ipc::Monitor {

namespace {

// Reads errno as it is now, so it must be called before anything else that could change it.
std::string SystemError()
{
    return std::system_category().message(errno);
}

// The mode a new file gets from open(2) with 0666: mkstemp gives 0600 whatever the umask says.
mode_t NewFileMode()
{
    // The umask can be read only by setting it, so it is 0 for the whole process until the next
    // line puts it back.
    mode_t const mask = ::umask(0);
    ::umask(mask);
    // A umask of 022 gives 0644.
    return 0666 & ~mask;
}

}  // namespace

// Opens the output and writes the header line. Take then adds entries batch by batch, Finish adds
// the last ones and closes, and Report sums up. A live recording goes straight into `path`,
// emptying an older file at once; one made from a capture goes into a temporary file that replaces
// `path` only in Finish.
ConversationOutput::ConversationOutput(std::string path, Source source, std::optional<int> client)
    : path(std::move(path)), source(source), recorder(client)
{
    if (source == Source::Live) {
        writing = this->path;
        descriptor = ::open(writing.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } else {
        // Beside the file, so that the rename that puts it in place stays on one file system.
        std::string name = this->path + ".XXXXXX";
        // mkostemp writes the chosen name over the X's, so `name` is the real file only after it
        // succeeded.
        descriptor = ::mkostemp(name.data(), O_CLOEXEC);
        if (descriptor >= 0) {
            writing = name;
            ::fchmod(descriptor, NewFileMode());
        }
    }
    if (descriptor < 0)
        throw CaptureError("cannot write " + this->path + ": " + SystemError());
    WriteAll(Testing::ConversationHeader() + '\n');
}

ConversationOutput::~ConversationOutput()
{
    // Finish sets the descriptor to -1, so it is not closed twice.
    if (descriptor >= 0)
        ::close(descriptor);
    // An unfinished recording from a capture is removed, and a file already at `path` stays
    // untouched. A live one is left with the lines it has.
    if (!finished && source == Source::File)
        ::unlink(writing.c_str());
}

void ConversationOutput::Take(std::vector<Record> const& records)
{
    Write(recorder.Take(records));
}

void ConversationOutput::Finish()
{
    // These are the entries the recorder still held back; they need the descriptor open.
    Write(recorder.Finish());
    // close may be the first to report a failed write, so its result counts. The descriptor is
    // cleared before the throw, or the destructor would close it again.
    int const closed = ::close(descriptor);
    descriptor = -1;
    if (closed != 0)
        throw CaptureError("writing " + path + ": " + SystemError());
    // Only a file closed without error is moved into place. If this throws, `finished` is still
    // false and the destructor removes the temporary file.
    if (source == Source::File && ::rename(writing.c_str(), path.c_str()) != 0)
        throw CaptureError("cannot put the conversation in place as " + path + ": " +
                           SystemError());
    finished = true;
}

void ConversationOutput::Write(std::vector<Testing::ConversationEntry> const& entries)
{
    std::string text;
    for (auto const& entry : entries) {
        // The total counts the line feed, the line limit does not. With 10 bytes left in the file,
        // a line of 9 still fits and one of 10 is left out.
        std::string line = Testing::ConversationLine(entry);
        // A file that its readers refuse is no recording: what would pass the bounds stays out.
        if (line.size() > Testing::MaxConversationLine ||
            bytes + line.size() + 1 > Testing::MaxConversationBytes ||
            entry.at > Testing::MaxConversationTime || entry.took > Testing::MaxConversationTime) {
            // Only this entry is dropped; a shorter one after it may still fit. It is added with
            // frame 0, for which Report prints no frame number.
            tooLarge.Add(entry, 0);
            continue;
        }
        bytes += line.size() + 1;
        // The conditional names one of the two counters, and the increment applies to that one.
        ++(entry.kind == Testing::ConversationEntry::Kind::Event ? events : exchanges);
        text += line;
        text += '\n';
    }
    WriteAll(text);
}

void ConversationOutput::WriteAll(std::string const& text)
{
    // Whole lines in one write, so that a monitor ended between two writes leaves whole lines.
    if (!Testing::WriteAll(descriptor, text))
        throw CaptureError("writing " + path + ": " + SystemError());
}

// Prints what was written, then one line for each sort of loss that occurred. The result is true
// only if the recorder has no losses and no entry was left out for its size or time.
bool ConversationOutput::Report() const
{
    auto const& losses = recorder.Losses();
    std::fprintf(stderr, "orva-ipc: monitor: wrote %llu exchange%s and %llu event%s to %s\n",
                 static_cast<unsigned long long>(exchanges), exchanges == 1 ? "" : "s",
                 static_cast<unsigned long long>(events), events == 1 ? "" : "s", path.c_str());
    bool const fromFile = source == Source::File;
    auto const say = [&](ConversationLosses::Count const& count, char const* what) {
        if (count.entries == 0)
            return;
        // Frame numbers help only someone who can open the capture, so a live recording gives the
        // time alone.
        std::string const first =
            fromFile && count.firstFrame != 0
                ? "frame " + std::to_string(count.firstFrame) + ", " + count.firstSent
                : count.firstSent;
        std::fprintf(stderr, "orva-ipc: monitor: %llu %s (the first: %s)\n",
                     static_cast<unsigned long long>(count.entries), what, first.c_str());
    };
    say(losses.cut, "exchanges or events are not in the conversation: the capture holds a "
                    "datagram of each only in part");
    say(losses.forgotten, "exchanges or events are not in the conversation: more were open at "
                          "once than the monitor holds, and it gave up on them");
    say(losses.unfinished,
        fromFile ? "exchanges or events are not in the conversation: they still waited for a "
                   "reply or answer when the capture ended; capture until the applications are "
                   "idle"
                 : "exchanges or events are not in the conversation: they still waited for a "
                   "reply or answer when the monitor stopped; stop it when the applications are "
                   "idle");
    // Unlike the other losses, these entries are in the file; only their times are missing.
    say(losses.untimed, "entries of the conversation hold \"ms\" or \"at_ms\" 0: the capture's "
                        "time stamps give no duration for them");
    // The sizes follow the constants, shifted from bytes to MiB and KiB, but "31 days" is fixed
    // text and has to be changed together with MaxConversationTime.
    std::string const bounds =
        "exchanges or events are not in the conversation: its readers take no file over " +
        std::to_string(Testing::MaxConversationBytes >> 20) + " MiB, no line over " +
        std::to_string(Testing::MaxConversationLine >> 10) +
        " KiB and no time over 31 days; record a shorter capture or one client (--client)";
    say(tooLarge, bounds.c_str());
    return !losses.Any() && tooLarge.entries == 0;
}

}  // namespace Orva::Ipc::Monitor
