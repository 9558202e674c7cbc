// One request's wait for its reply on a UdpSender, begun by a send that does not block and waited
// out later: the engine's way to let the next request leave while the reply before it is being
// handed on.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "UdpProtocol.h"

namespace Orva::Ipc {

// The wait of one request on a sender, split in the two halves of UdpSender::Send: the send that
// begins the wait, and the wait itself. A caller that serialises its requests may begin the next
// one from inside the reply callback of the one before, on the io_context's thread, and wait it
// out on its own thread; Send keeps one of these for each of its own waits, too.
//
// The sender points at the object while its wait is in progress, so it stays where it is, and
// outlives the wait, until AwaitReply has returned; it serves one request. The calls of one object
// follow each other, on whichever threads: SendAndBeginWait, then AwaitReply.
class ReplyWait
{
public:
    ReplyWait() = default;
    ReplyWait(ReplyWait const&) = delete;
    ReplyWait& operator=(ReplyWait const&) = delete;

    // Sends `message` to the sender's default destination and begins this wait for its reply,
    // without blocking and without a record; any thread, the io_context's included (the callback
    // may call it). False, with nothing sent, while another wait is in progress on the sender,
    // and whenever a plain send would not do (a move to a fresh port due, a flooded receive
    // queue, an error of the system): the caller then uses Send, which meets the same and
    // records it.
    bool SendAndBeginWait(UdpSender& sender, std::string const& message);

    // Blocks, as Send does once its datagram has left, until the reply has been handed to the
    // sender's callback or `timeout` (0: the sender's ReceiveTimeout()) counted from the send has
    // passed; false when no reply came, or when SendAndBeginWait did not send.
    bool AwaitReply(UdpSender& sender, std::chrono::milliseconds timeout);

    // UdpSender::Send(message, 0, false, waitForReply) with this object as its wait, recording what
    // it meets as Send does; for a caller that must tell afterwards how the wait ended.
    bool Send(UdpSender& sender, std::string const& message, bool waitForReply);

    // After a wait that brought no reply: whether it ran out of time, as opposed to a datagram
    // that never left, a wait that could not begin or a reply too long for the buffer. Read on
    // the thread that waited, once its wait has returned.
    bool TimedOut() const;
    // After a wait that brought no reply: whether the system reported at once that nothing
    // listens at the destination (see Unreachable). Read as TimedOut is.
    bool NothingListened() const { return unreachable; }
    // After a wait that brought no reply: whether datagrams from the destination came that
    // answered nothing (an empty one, a copy of an earlier answer). Read as TimedOut is.
    bool ServerHeard() const { return serverHeard; }

    // Whether this wait's reply is with the callback of `sender` at this moment, so that nothing
    // of it can still arrive on the socket. Reliable on the io_context's thread, from inside that
    // callback, which is where the next request may begin. Any thread may ask, also while this
    // object's own thread begins its next wait: only the sender's state, under its lock, is read.
    bool ReplyBeingHandedOn(UdpSender& sender) const;

private:
    friend class UdpSender::Impl;

    void Clear();

    bool sent = false;                             // the datagram left
    std::uint64_t wait = 0;                        // the wait's number; 0 when none could begin
    std::chrono::steady_clock::time_point sentAt;  // when the datagram left
    std::uint32_t replyBytes = 0;  // of the reply handed to the callback; 0 while none
    bool replyCut = false;         // a reply longer than the receive buffer came
    bool unreachable = false;      // the system reported that nothing listens there
    bool delivering = false;       // its reply is with the callback right now
    bool serverHeard = false;      // see ServerHeard
};

}  // namespace Orva::Ipc
