// The simulator's output thread: bounded queue, writes that wait for the descriptor without
// blocking in write(2), and an end at a deadline.
#include "LineWriter.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace Orva::Ipc::Sim {

LineWriter::LineWriter(int fd, std::size_t maxBytes, DropNote note)
    : fd(fd), maxBytes(maxBytes), note(std::move(note))
{
    // Both ends are non-blocking, so that the drain loop in WriteOut ends once the pipe is empty
    // and Stop's byte cannot hang on a full one. A failure throws before there is a thread to
    // join.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    thread = std::thread([this] { Run(); });
}

LineWriter::~LineWriter()
{
    // The thread polls wake[0], so it must be joined before the pipe is closed.
    Stop(std::chrono::milliseconds(0));
    ::close(wake[0]);
    ::close(wake[1]);
}

void LineWriter::Write(std::string line)
{
    {
        std::lock_guard lock(mutex);
        // The 1 is the line end added below. A line that fills the queue exactly still fits: with
        // maxBytes 10, "abcd" counts 5, so two wait and a third is dropped.
        if (stopping || broken || bytes + line.size() + 1 > maxBytes) {
            ++dropped;
            return;
        }
        line += '\n';
        bytes += line.size();
        lines.push_back(std::move(line));
    }
    queued.notify_one();
}

std::uint64_t LineWriter::Stop(std::chrono::milliseconds grace)
{
    {
        std::lock_guard lock(mutex);
        // The first call fixes the deadline; a later one with another grace does not move it.
        if (!stopping) {
            stopping = true;
            deadline = std::chrono::steady_clock::now() + grace;
        }
    }
    // The thread may be waiting on the condition variable or in poll, so both are woken, after
    // stopping is set for it to see.
    queued.notify_one();
    (void)!::write(wake[1], "x", 1);
    if (thread.joinable())
        thread.join();
    std::lock_guard lock(mutex);
    return dropped;
}

bool LineWriter::PastDeadline()
{
    std::lock_guard lock(mutex);
    return stopping && std::chrono::steady_clock::now() >= deadline;
}

bool LineWriter::WriteOut(std::string const& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        int timeout = -1;
        {
            std::lock_guard lock(mutex);
            if (stopping) {
                auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                // poll takes a negative timeout as a wait without end, so a deadline already past
                // has to become 0.
                timeout = static_cast<int>(std::max<long long>(0, left.count()));
            }
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake[0], POLLIN, 0}};
        int const ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return false;
        // Left unread, the byte would make each later poll return at once. The next turn takes its
        // timeout from the deadline.
        if (fds[1].revents != 0) {
            char drain[64];
            while (::read(wake[0], drain, sizeof drain) > 0) {
            }
        }
        if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0)
            return false;
        if ((fds[0].revents & (POLLOUT | POLLHUP)) == 0) {
            if (PastDeadline())
                return false;
            continue;
        }
        // A pipe that reports room takes PIPE_BUF bytes without blocking; more might block.
        std::size_t const chunk = std::min<std::size_t>(text.size() - done, PIPE_BUF);
        ssize_t const written = ::write(fd, text.data() + done, chunk);
        if (written < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

void LineWriter::Run()
{
    while (true) {
        std::string line;
        {
            std::unique_lock lock(mutex);
            queued.wait(lock, [&] { return stopping || !lines.empty() || dropped > reported; });
            if (broken ||
                (stopping && (lines.empty() || std::chrono::steady_clock::now() >= deadline))) {
                dropped += lines.size();
                lines.clear();
                bytes = 0;
                return;
            }
            // Waiting for an empty queue lets one note cover a whole run of drops. It runs with
            // the mutex held, so it must not call Write on this writer.
            if (dropped > reported && note && lines.empty()) {
                line = note(dropped - reported) + '\n';
                reported = dropped;
            } else if (!lines.empty()) {
                line = std::move(lines.front());
                lines.pop_front();
                bytes -= line.size();
            } else {
                // Without a note the drops are marked as reported, or the wait above would stay
                // satisfied and the loop would spin.
                reported = dropped;
                continue;
            }
        }
        if (!WriteOut(line)) {
            std::lock_guard lock(mutex);
            // This also puts dropped above reported, so the wait returns even with an empty queue
            // and the thread gets to see broken.
            ++dropped;
            // A reader that has gone or a descriptor in error takes nothing more; at the
            // deadline the loop above drops what is left.
            if (!stopping)
                broken = true;
        }
    }
}

}  // namespace Orva::Ipc::Sim
