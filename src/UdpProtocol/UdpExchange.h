// One request and its reply on a socket of its own, without blocking: the transport under the
// client's asynchronous requests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "UdpProtocol.h"
#include "UdpProtocol/LoopTimer.h"
#include "UdpProtocol/PortPressure.h"
#include "UdpProtocol/ReplyRead.h"
#include "UdpProtocol/RetiredSockets.h"

namespace Orva::Ipc {

// Sends a datagram to a fixed destination and waits on the io_context for the reply, with a
// deadline, on a close-on-exec socket of its own. It takes replies and leaves ports by the rules of
// every request socket (ReplyRules), as UdpSender does; docs/DESIGN.md tells when it moves. Its
// socket is watched by a ReplyRead, armed again after each one, at no system call's cost while
// the queue is known to be empty.
//
// Guarded by its owner's mutex: every member is called with it held, from any thread, and the
// completions take it before they look at the exchange; the end callback runs with it held. The
// socket is opened by the first Begin; Close ends it for good.
class UdpExchange
{
public:
    enum class End
    {
        Replied,      // the reply is there; or, without a wait, the datagram left
        TimedOut,     // no reply before the deadline
        Cut,          // the reply was longer than the receive buffer
        SendFailed,   // the system refused the datagram, or no socket could be had
        Unreachable,  // the system reported that nothing listens at the destination
    };

    // Told how the exchange in progress ended: the reply for Replied, the system's words for
    // SendFailed. Runs on the io_context's thread with `lock` (the owner's mutex) held, never from
    // inside Begin; the exchange is idle by then. It may release the lock meanwhile, and hold it
    // again when it returns.
    using EndCallback =
        std::function<void(std::unique_lock<std::mutex>& lock, End end, std::string&& data)>;

    // The socket binds `localAddress` on a port the system picks, also at every move to a fresh
    // port. With `reportUnreachable` every socket it opens reports that nothing listens at the
    // destination (see Unreachable), and the exchange then ends at once with Unreachable.
    UdpExchange(boost::asio::io_context& service, std::mutex& guard,
                boost::asio::ip::udp::endpoint destination, boost::asio::ip::address localAddress,
                EndCallback onEnd, bool reportUnreachable = false);
    ~UdpExchange();

    UdpExchange(UdpExchange const&) = delete;
    UdpExchange& operator=(UdpExchange const&) = delete;

    // Sends `datagram` and, with `waitForReply`, waits up to `wait` for the reply. Only while
    // idle. The end is told through the callback, also for a send that failed at once.
    void Begin(std::string const& datagram, bool waitForReply, std::chrono::milliseconds wait);
    // Whether the exchange that ended last heard datagrams from its destination that answered
    // nothing (empty ones, or copies of earlier answers): a time-out then means no server fault.
    bool ServerHeard() const { return serverHeard; }
    // Gives up the exchange in progress without telling its end, and moves to a fresh port.
    void Abandon();
    // Closes the socket for good; an exchange in progress is abandoned.
    void Close();
    // After an answered exchange, once its end has been told: changes port, so that a second copy
    // of the answer, should the server send one, finds no socket instead of the next request's
    // wait. Called off the answer's own path, it costs the next request nothing.
    void LeavePortAfterAnswer();

private:
    // Begin's send, once the socket has a port: the datagram, the wait for its reply and the
    // deadline `replyWait` from now.
    void Transmit(std::string const& datagram, bool waitForReply,
                  std::chrono::milliseconds replyWait);
    // The wait in the process's line for a port (PortQueue), within the request's own wait.
    void ArmPortRetry();
    void OnPortRetry(std::uint64_t id);
    void LeavePortLine();
    // Keeps one read armed on the socket (ReplyRead), also between exchanges, so that every
    // datagram is read as it comes and none lies in the queue unseen (see ReplyRules::Decide).
    void ArmWait();
    // Completion of a read: judges the datagrams it took and arms again.
    static void OnRead(void* exchange, ReplyRead& read);
    void OnReadable(ReplyRead& read);
    // Sets the timer for `due`.
    void ArmDeadline();
    void OnDeadline(boost::system::error_code const& error);
    // Ends the exchange in progress and tells the callback: with `lock` from a completion, or
    // through the io_context for an end found inside Begin, which is not told from inside it.
    void Finish(End end, std::string&& data, std::unique_lock<std::mutex>* lock);
    // Replaces the socket by a fresh one on a port the system picks, retiring the old port for
    // `window` (see ReplyRules). Leaves no socket, for the next Begin to open, when no fresh one
    // could be had: false then, with a record unless `record` is false.
    bool MoveToFreshPort(std::chrono::milliseconds window, bool record = true);
    // The same keeping the descriptor and its armed wait: after an answer.
    void ChangePortInPlace();
    // Leaves the socket for its window as MoveToFreshPort does, but opens none: the next Begin
    // does, so that an idle exchange after a time-out costs no descriptor.
    void LeaveSocket(std::chrono::milliseconds window);

    boost::asio::io_context& service;
    std::mutex& guard;
    boost::asio::ip::udp::endpoint destination;
    boost::asio::ip::address localAddress;
    EndCallback onEnd;
    boost::asio::ip::udp::socket socket;
    RetiredSockets retired{service};  // the sockets left while an answer may still reach them
    LoopTimer deadline;
    LoopTimer portTimer;  // the next try for a port, while in line
    // The memory of the operations an exchange has outstanding (its deadline, its read, and the
    // read of a socket just left, until its cancel completes); kept alive by their handlers,
    // which the io_context may destroy after the exchange.
    struct OperationMemory;
    std::shared_ptr<OperationMemory> memory;
    // Every exchange has a number; a completion that carries another number belongs to an
    // exchange that has ended and is ignored.
    std::uint64_t current = 0;
    std::uint16_t port = 0;                          // the socket's own, once bound
    std::chrono::steady_clock::time_point due;       // the deadline of the exchange in progress
    std::chrono::milliseconds wait{0};               // the wait of the exchange in progress
    std::chrono::steady_clock::time_point timerDue;  // what the timer is set for, while timerSet
    bool timerSet = false;
    bool armed = false;           // a read is armed on the socket
    std::uint64_t armNumber = 0;  // changes with the socket: an older read's completion is stale
    bool reportsDestinations = false;  // the socket tells the port each datagram was sent to
    int readIdle = 0;                  // datagrams read since the last exchange began
    bool flooded = false;              // too many of them: the next exchange moves
    bool busy = false;
    bool closed = false;
    bool reportUnreachable = false;
    bool serverHeard = false;
    // While the exchange waits in line for a port: its place, its datagram and its deadline.
    std::unique_ptr<PortQueue::Place> portPlace;
    std::string pending;
    bool pendingWaits = false;
    std::chrono::steady_clock::time_point portDue;
    bool answered =
        false;  // the last exchange ended with a reply that LeavePortAfterAnswer has not moved past
};

}  // namespace Orva::Ipc
