// The sockets that a request socket left while an answer may still reach them, held bound until
// their window has passed so that the system cannot hand their ports to another process either.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace Orva::Ipc {

// A small, bounded set of left sockets, each with the end of its window. Nothing reads them: an
// answer that still comes lies in a queue that closes with its socket. Not thread-safe; its owner
// guards it with the lock of the socket it serves.
class RetiredSockets
{
public:
    // How many one request socket holds at most. A flood of time-outs must not cost the process
    // its descriptors; past the bound the oldest one goes early.
    static constexpr std::size_t Capacity = 4;

    // Takes `socket`, with its receives cancelled, for `window` from now; closes it instead when
    // the window is shorter than a quarantine (ReplyRules::ShortestQuarantine: the socket was left
    // after its answer, or under a flood) or the socket is closed. First closes the held ones whose window has
    // passed, and those whose answer has arrived. Returns the port of the one closed early to
    // stay within Capacity, 0 when none was: the caller records it once its locks are released.
    std::uint16_t Hold(boost::asio::ip::udp::socket&& socket, std::chrono::milliseconds window);
    // Closes every held socket, as a Close of their owner does.
    void CloseAll();

    // The record of a socket closed before its window ended, on port `port`.
    static void RecordClosedEarly(std::uint16_t port);

private:
    struct Entry
    {
        boost::asio::ip::udp::socket socket;
        std::chrono::steady_clock::time_point until;
    };
    std::vector<Entry> held;  // oldest first
};

}  // namespace Orva::Ipc
