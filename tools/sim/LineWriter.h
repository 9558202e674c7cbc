// Writes lines to a descriptor from a thread of its own through a bounded queue, so that a reader
// that stops reading never holds up the thread that produced the line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace Orva::Ipc::Sim {

// The simulator's bounds for its standard output and error: what may wait for a reader that has
// stopped reading (past it, lines are dropped and counted, never waited for), and how long each
// writer may still write at the end, together well inside a second.
inline constexpr std::size_t MaxQueuedOutput = std::size_t(4) << 20;
inline constexpr std::chrono::milliseconds OutputGrace{300};
inline constexpr std::chrono::milliseconds ErrorGrace{200};

// Any thread may call Write; the owner's thread calls Stop. Not copyable.
class LineWriter
{
public:
    // The text of the line that reports `count` lines dropped since the last such report.
    using DropNote = std::function<std::string(std::uint64_t count)>;

    // Starts the writing thread for `fd`, which stays open and belongs to the caller. At most
    // `maxBytes` of lines wait; a line that does not fit is dropped and counted, and once the
    // queue has room again `note` (when set) reports the count in a line of its own.
    LineWriter(int fd, std::size_t maxBytes, DropNote note = {});
    // Stops with no grace.
    ~LineWriter();

    LineWriter(LineWriter const&) = delete;
    LineWriter& operator=(LineWriter const&) = delete;

    // Queues `line` and a line end; never blocks on the descriptor.
    void Write(std::string line);

    // Writes what is queued for at most `grace` more, drops the rest and joins the thread.
    // Returns the number of lines dropped in all. Idempotent.
    std::uint64_t Stop(std::chrono::milliseconds grace);

private:
    void Run();
    // Writes `text` once the descriptor takes it, giving up at the stop deadline; false when not
    // all of it went out.
    bool WriteOut(std::string const& text);
    bool PastDeadline();

    int fd;
    std::size_t maxBytes;
    DropNote note;
    int wake[2] = {-1, -1};  // a byte written here interrupts a wait for the descriptor

    std::mutex mutex;
    std::condition_variable queued;
    std::deque<std::string> lines;  // guarded by mutex, as are the fields below
    std::size_t bytes = 0;
    std::uint64_t dropped = 0;
    std::uint64_t reported = 0;
    bool stopping = false;
    bool broken = false;  // the descriptor refused a write: everything from now on is dropped
    std::chrono::steady_clock::time_point deadline;
    std::thread thread;
};

}  // namespace Orva::Ipc::Sim
