// The sender's private state: what it keeps beyond every socket's, and the steps of a request's
// wait, shared by the sending half and the reply half of the sender.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "UdpProtocol.h"
#include "UdpProtocol/ReplyRules.h"
#include "UdpProtocol/ReplySignal.h"
#include "UdpProtocol/ReplyWait.h"
#include "UdpSocketImpl.h"

namespace Orva::Ipc {

// The sender's state beyond what every socket has, and the steps of its wait that touch it.
// Lock order: replyMutex, then the socket's socketMutex.
class UdpSender::Impl : public UdpSocket::Impl
{
public:
    Impl(UdpSender& owner, boost::asio::io_context& service, std::string address,
         std::uint16_t port, boost::asio::ip::address sourceAddress)
        : UdpSocket::Impl(service, std::move(address), port, false, std::move(sourceAddress)),
          owner(owner)
    {
    }

    // UdpSender::Send, with `slot` as the wait of its single or first reply, so that the caller
    // can tell afterwards how that wait ended.
    bool Send(std::string const& message, boost::asio::ip::udp::endpoint const& destination,
              std::chrono::milliseconds timeout, bool multipleReplies, bool waitForReply,
              ReplyWait& slot);

    // Judges one datagram read for whichever wait is current (see ReplyRules::Decide) and acts
    // on it: hands a reply on, fails the wait on a cut one, counts one read outside any wait.
    // `direct` for HandleReceiveFrom, whose wait `wait` was current when it was called. Returns
    // the action taken. May throw: its callers guard it.
    ReplyRules::Action DeliverReceived(ReplyRules::Facts facts, std::uint64_t wait, bool direct);
    // Keeps one wait for readability armed on the socket, so that every datagram is read as it
    // comes, by one system call that also names the port it was sent to, and none lies in the
    // queue unseen between requests. Does nothing while one is armed or once closed. The wait is
    // AwaitReadable's, which costs no system call, unless `queueMayHoldMore`: after a wake-up
    // that left datagrams unread it asks the system. ArmLocked with socketMutex held, shared
    // or exclusively.
    void ArmLocked(bool queueMayHoldMore = true);
    void Arm(bool queueMayHoldMore = true);
    // Completion of the wait armed as number `number`: reads what the queue holds, a bounded
    // number of datagrams at a time, and arms again.
    void OnReadable(boost::system::error_code const& error, std::uint64_t number);
    // Replaces the socket's descriptor by a fresh one on a port the system picks, unless the
    // socket has been closed, and retires the old port for `window` (see ReplyRules); false,
    // with a record, when no fresh one could be had (the next Send tries again before it sends).
    // Called without replyMutex, or with it and no receive outstanding.
    // No record when `record` is false: a request waiting in line tries again and again.
    bool MoveToFreshPort(std::chrono::milliseconds window, bool record = true);
    // After a reply has been taken for a wait that expects one: the socket leaves the port that
    // the reply came to, so that a copy of it, should the server send one, cannot reach the next
    // request's wait. Done by whichever thread sends the next request, before it sends (the
    // hand-over's included), through LeaveAnsweredPort: on the io_context's thread it would hold
    // the socket's lock exclusively while the woken caller, on one core, may still hold it
    // shared in its send. Called without replyMutex.
    void LeavePortAfterReply();
    void LeaveAnsweredPort()
    {
        if (portChangeDue.exchange(false))
            LeavePortAfterReply();
    }
    // Starts wait `slot` for a reply from `destination`, before its datagram leaves: a fresh
    // number, and the socket's wait armed; false when the socket has been closed. With
    // `leaveAfterReply` the socket changes port once the reply has come. Called with replyMutex
    // held.
    bool BeginWait(ReplyWait& slot, boost::asio::ip::udp::endpoint const& destination,
                   bool leaveAfterReply);
    // Ends wait `slot`, whose datagram did not leave. Called with replyMutex held.
    void EndUnsent(ReplyWait& slot);
    // The waits of one Send from its datagram on: the first one already begun when `begun`,
    // counted from its `sentAt`. `lock` holds replyMutex.
    bool WaitForReplies(std::unique_lock<std::mutex>& lock, ReplyWait& slot,
                        boost::asio::ip::udp::endpoint const& destination,
                        std::chrono::milliseconds timeout, bool multipleReplies, bool begun);

    UdpSender& owner;
    // Set before Open and read by the thread that sends; `broadcast` by the completions, too.
    std::string multicastGroup;
    int multicastHops = 1;
    bool broadcast = false;
    SocketSetup socketSetup;
    // The source of what HandleReceiveFrom is handed.
    boost::asio::ip::udp::endpoint remoteEndpoint;
    // Guards the hand-over of a reply to the waiting Send, which sleeps on replyCondition.
    std::mutex replyMutex;
    ReplySignal replyCondition;
    // Guarded by replyMutex: the number of the wait that a completing receive may satisfy (0 when
    // none), where that wait's outcome goes, the number given to the latest wait, and the
    // destination of the current request. A wait ends when its reply has been handed on, so that
    // the next request may leave before the caller of this one has woken to read its outcome.
    std::uint64_t activeWait = 0;
    ReplyWait* current = nullptr;
    ReplyWait* delivering = nullptr;  // the wait whose reply is with the callback
    std::uint64_t lastWait = 0;
    boost::asio::ip::udp::endpoint waitDestination;
    bool leaveAfterReply = false;  // the current wait expects a single reply
    // Set when a move to a fresh port failed; read by the sending thread, written also by the
    // io_context's thread after a reply.
    std::atomic<bool> freshPortDue{false};
    // Set when a reply was handed on from the port that the next request must not leave from;
    // taken by LeaveAnsweredPort.
    std::atomic<bool> portChangeDue{false};
    // The socket's own port, once known (0 until then); guarded by socketMutex.
    std::uint16_t localPort = 0;
    // Whether a wait is armed: set by whoever arms it, under socketMutex shared or exclusive.
    // Guarded by socketMutex: its number (a wait of a descriptor left since, or cancelled,
    // completes with an older one); whether the descriptor reports the port each datagram was
    // sent to, without which it cannot change its port in place.
    std::atomic<bool> armed{false};
    std::uint64_t armNumber = 0;
    bool reportsDestinations = false;
    // Guarded by replyMutex: datagrams read since the last wait ended. Past a bound the port is
    // being flooded: the wait is not armed again, and the next request moves to a fresh port
    // rather than read on for as long as the flood lasts.
    int readIdle = 0;
    std::atomic<bool> flooded{false};
};

}  // namespace Orva::Ipc
