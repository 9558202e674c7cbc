// The sender's private state: what it keeps beyond every socket's, and the steps of a request's
// wait, shared by the sending half and the reply half of the sender.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "UdpProtocol.h"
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

    // Completion of the receive started for wait number `wait` (0: whichever wait is current):
    // takes the datagram for the wait, or not. `peeked` when it is one of StartReplyReceive's,
    // whose datagram is still in the queue. May throw: its callers guard it.
    void DeliverReceived(boost::system::error_code const& error, std::size_t bytes,
                         std::uint64_t wait, bool peeked);
    // Arms one receive for wait number `wait`; false when the socket has been closed. Called
    // with replyMutex held.
    bool StartReplyReceive(std::uint64_t wait);
    // Drops the datagrams already in the socket's receive queue (see ReplyRules::DiscardQueued);
    // false when the queue was not empty after the bound.
    bool DiscardQueued();
    // Replaces the socket's descriptor by a fresh one on a port the system picks, unless the
    // socket has been closed, and retires the old port for `window` (see ReplyRules); false,
    // with a record, when no fresh one could be had (the next Send tries again before it sends).
    // Called without replyMutex, or with it and no receive outstanding.
    // No record when `record` is false: a request waiting in line tries again and again.
    bool MoveToFreshPort(std::chrono::milliseconds window, bool record = true);
    // After a reply has been taken for a wait that expects one, with no receive outstanding and
    // before the reply is handed on: the socket leaves the port that the reply came to, so that a
    // copy of it, should the server send one, cannot reach the next request's wait. Called on the
    // io_context's thread without replyMutex.
    void LeavePortAfterReply();
    // Starts wait `slot` for a reply from `destination`: a fresh number, and a receive armed for
    // it; false when the socket has been closed. With `leaveAfterReply` the socket changes port
    // once the reply has come. Called with replyMutex held.
    bool BeginWait(ReplyWait& slot, boost::asio::ip::udp::endpoint const& destination,
                   bool leaveAfterReply);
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
    // Receives the source of each reply: written by the receive outstanding, read by its
    // completion.
    boost::asio::ip::udp::endpoint remoteEndpoint;
    // Guards the hand-over of a reply to the waiting Send, which sleeps on replyCondition.
    std::mutex replyMutex;
    std::condition_variable replyCondition;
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
    // The socket's own port, once known (0 until then); guarded by socketMutex.
    std::uint16_t localPort = 0;
};

}  // namespace Orva::Ipc
