// The sockets that request sockets left while an answer may still reach them, held bound until
// their window has passed so that the system cannot hand their ports to another process either.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "UdpProtocol/LoopTimer.h"

namespace Orva::Ipc {

// One request socket's share of the process's held sockets. Nothing reads them: an answer that
// still comes lies in a queue that closes with its socket.
//
// Every held socket of the process sits on one shelf, oldest first, within Bound(): a fixed
// number or a quarter of the process's descriptor limit, whichever is smaller, so that a flood of
// time-outs cannot cost the process its descriptors, however many clients and pools it has. Past
// the bound the oldest goes early, with a record (RecordClosedEarly). Each socket is closed when
// its window passes, by a timer of its owner's io_context, not at the next request: an idle
// client falls back to the descriptors it had after Start. A socket whose answer has come, a
// datagram from the server's own address and port, is closed at the next look at the shelf (a
// hold or a timer); a datagram of any other source is read away and keeps it held, since another
// process could send one to free the port before the real answer comes.
//
// Thread-safe: the shelf has a mutex of its own, a leaf taken under the owner's lock. The owner
// and its io_context outlive the object; the timer's handler finds it gone otherwise.
class RetiredSockets
{
public:
    // The held sockets of the process at most, and the part of the descriptor limit they may take.
    static constexpr std::size_t FixedBound = 128;
    static constexpr std::size_t LimitShare = 4;  // a quarter

    explicit RetiredSockets(boost::asio::io_context& service);
    ~RetiredSockets();
    RetiredSockets(RetiredSockets const&) = delete;
    RetiredSockets& operator=(RetiredSockets const&) = delete;

    // Takes `socket`, with its receives cancelled, for `window` from now, awaiting an answer from
    // `server`; closes it instead when the window is shorter than a quarantine
    // (ReplyRules::ShortestQuarantine: the socket was left after its answer, or under a flood) or
    // the socket is closed. Returns the port of the one closed early to stay within Bound(), 0
    // when none was: the caller records it once its locks are released.
    std::uint16_t Hold(boost::asio::ip::udp::socket&& socket, std::chrono::milliseconds window,
                       boost::asio::ip::udp::endpoint const& server);
    // Closes the sockets this owner holds, as a Close of their owner does.
    void CloseAll();

    // The bound of the process at this moment: min(FixedBound, the descriptor limit / LimitShare),
    // at least 1.
    static std::size_t Bound();
    // The sockets held in the process at this moment (for tests and the bound).
    static std::size_t HeldInProcess();

    // The record of a socket closed before its window ended, on port `port`, kept within a few a
    // second; `service` runs the timer of its summary.
    static void RecordClosedEarly(std::uint16_t port, boost::asio::io_context* service);

private:
    struct Alive;
    // Closes the expired and answered sockets of the process, then sets this owner's timer for
    // its earliest window still running. Called with the shelf's mutex held.
    void ReapAndArm(std::chrono::steady_clock::time_point now);

    LoopTimer timer;
    std::chrono::steady_clock::time_point timerDue;  // guarded by the shelf's mutex
    bool timerSet = false;                           // likewise
    std::shared_ptr<Alive> alive;                    // found dead by a timer after the destructor
};

}  // namespace Orva::Ipc
