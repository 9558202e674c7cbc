// The sender: one datagram out, then a bounded wait on the caller's thread for the reply that the
// io_context's thread hands to the stored callback.
#include "UdpProtocol.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "UdpSocketImpl.h"

namespace Orva::Ipc {

UdpSender::UdpSender(boost::asio::io_context& service, std::string address, std::uint16_t port)
    : UdpSocket(service, std::move(address), port, false)
{
}

UdpSender::~UdpSender()
{
    try {
        if (IsOpen())
            Close();
    } catch (...) {
        // Reported nowhere; the base closes the descriptor once more.
    }
    // A completion still queued on the io_context must not reach the members destroyed next.
    Internals().gate->Shut();
}

bool UdpSender::Open(DatagramCallback callback, std::chrono::milliseconds timeout)
{
    if (IsOpen())
        return true;
    if (!UdpSocket::Open(std::move(callback), timeout))
        return false;
    Internals().ApplyOptions(multicastGroup, multicastHops, broadcast);
    return true;
}

void UdpSender::SetMulticast(std::string group, int hops)
{
    multicastGroup = std::move(group);
    multicastHops = hops;
}

void UdpSender::SetBroadcast(bool enable)
{
    broadcast = enable;
}

bool UdpSender::Send(std::string const& message, std::chrono::milliseconds timeout,
                     bool multipleReplies, bool waitForReply)
{
    return Send(message, Endpoint(), timeout, multipleReplies, waitForReply);
}

bool UdpSender::Send(std::string const& message, boost::asio::ip::udp::endpoint const& destination,
                     std::chrono::milliseconds timeout, bool multipleReplies, bool waitForReply)
{
    if (!IsOpen()) {
        LogFailure("Send", __LINE__, "Socket not open or send to socket failed.");
        return false;
    }

    // Without a callback there is nobody to hand a reply to, so there is nothing to wait for.
    bool const waits = waitForReply && static_cast<bool>(Callback());
    // Whatever already sits in the receive queue was sent before this request left: an answer to
    // a request whose wait has ended, or to one that did not wait. Reading it as this request's
    // reply would shift every later exchange by one, so it goes now.
    if (waits)
        DiscardQueuedDatagrams();

    if (!Internals().SendDatagram(message, destination))
        return false;
    if (!waits)
        return true;

    if (timeout == std::chrono::milliseconds::zero())
        timeout = ReceiveTimeout();

    // The reply may already be in the receive queue: the datagram left before the receive below
    // is started, and the receive reads what has arrived meanwhile.
    std::unique_lock lock(replyMutex);
    bool replied = false;
    do {
        // Each wait has a number of its own. The receive started for it carries that number to
        // its completion, so a completion that arrives after this wait has ended (its callback was
        // still running at the deadline, or it raced the cancel below) finds another number in
        // activeWait and neither wakes nor satisfies a later wait.
        std::uint64_t const wait = ++lastWait;
        activeWait = wait;
        waitDestination = destination;
        replyBytes = 0;
        if (!StartReplyReceive(wait)) {
            // Closed by another thread since the datagram left: no reply can arrive.
            activeWait = 0;
            return false;
        }

        // The deadline is fixed once, on the monotonic clock: a spurious wake-up, or a datagram
        // from an unexpected source that re-arms the receive, does not extend the wait, and a
        // change of the wall clock does not shorten or stretch it.
        auto const deadline = std::chrono::steady_clock::now() + timeout;
        replyCondition.wait_until(lock, deadline, [this] { return replyBytes != 0; });
        replied = replyBytes != 0;

        if (!replied) {
            // Out of time. The receive is still pending on the io_context and writes into this
            // object's buffer and endpoint, so it must not be left behind for the next wait to
            // share: cancel it. Asio still completes the cancelled operation: its handler runs
            // later, on the io_context's thread, with operation_aborted, and does nothing. Since
            // that handler holds a pointer to this sender, it passes the completion gate, which
            // turns it away if the sender has been destroyed meanwhile. If a datagram completed
            // the receive just before the cancel, that handler finds this wait over and drops the
            // datagram. A reply that arrives after the cancel stays in the socket's receive queue
            // until the next waiting Send discards it before sending.
            std::lock_guard socketLock(Internals().socketMutex);
            boost::system::error_code ignored;
            Internals().socket.cancel(ignored);
        }
        activeWait = 0;
    } while (multipleReplies && replied);

    // With several replies expected, the end of the replies is the normal way for the call to end.
    return multipleReplies || replied;
}

void UdpSender::HandleReceiveFrom(boost::system::error_code const& error, std::size_t bytes)
{
    std::uint64_t wait = 0;
    {
        std::lock_guard lock(replyMutex);
        wait = activeWait;
    }
    CompleteReceive(error, bytes, wait);
}

bool UdpSender::StartReplyReceive(std::uint64_t wait)
{
    auto& internals = Internals();
    std::lock_guard lock(internals.socketMutex);
    if (!internals.socket.is_open())
        return false;
    auto complete = [this, gate = internals.gate, wait](boost::system::error_code const& error,
                                                        std::size_t bytes) {
        CompletionGate::Pass pass(*gate);
        if (pass)
            CompleteReceive(error, bytes, wait);
    };
    internals.socket.async_receive_from(
        boost::asio::buffer(internals.recBuf), remoteEndpoint,
        AllocatingHandler(internals.gate->receiveMemory, std::move(complete)));
    return true;
}

void UdpSender::CompleteReceive(boost::system::error_code const& error, std::size_t bytes,
                                std::uint64_t wait)
{
    // A cancelled receive ends here too. A datagram longer than the buffer is still data: it
    // arrives cut to the buffer's size.
    if (error && error != boost::asio::error::message_size)
        return;

    std::string reply;
    boost::asio::ip::udp::endpoint source;
    bool unexpectedSource = false;
    {
        std::lock_guard lock(replyMutex);
        // The wait this receive was started for has ended; nobody expects this datagram any more,
        // and the buffer may already belong to the next wait's receive.
        if (activeWait != wait)
            return;
        source = remoteEndpoint;
        // Outside a wait (a direct call with none in progress) there is no destination to check.
        // The check comes first so that another process cannot end a wait even with an empty
        // datagram.
        unexpectedSource = wait != 0 && !AcceptsSource(source);
        if (unexpectedSource) {
            // Not an answer to this request. The wait goes on to its own deadline with a fresh
            // receive; the datagram has been read and is gone.
            StartReplyReceive(wait);
        } else if (bytes == 0) {
            // The server's empty answer counts as none. The wait goes on listening, as for a
            // datagram from elsewhere: without a fresh receive the reply that follows would lie
            // unread until the deadline and then be discarded by the next request.
            if (wait != 0)
                StartReplyReceive(wait);
            return;
        } else {
            reply.assign(reinterpret_cast<char const*>(RecBuf()),
                         std::min(bytes, ReceiveBufferSize));
        }
    }
    if (unexpectedSource) {
        LogFailure("HandleReceiveFrom", __LINE__, [&] {
            return "Discarded reply from unexpected source " + source.address().to_string() + ":" +
                   std::to_string(source.port()) + ".";
        });
        return;
    }

    auto callback = Callback();
    if (!callback) {
        LogFailure("HandleReceiveFrom", __LINE__, "Callback function is null.");
        return;
    }
    // The callback runs without any lock, so it may block or send on another socket; the waiting
    // Send stays asleep until it has returned, so its caller finds what the callback stored.
    try {
        callback(std::move(reply), source);
    } catch (std::exception const& exception) {
        LogFailure("HandleReceiveFrom", __LINE__, [&] {
            return std::string("STL exception on calling 'pfnCallback': ") + exception.what();
        });
        return;
    }

    {
        std::lock_guard lock(replyMutex);
        // The wait may have reached its deadline while the callback ran; a later wait must not
        // take this reply for its own.
        if (activeWait != wait)
            return;
        replyBytes = static_cast<std::uint32_t>(bytes);
    }
    // Woken after the unlock: a caller woken while the lock is still held would at once block on
    // it again, which costs two more switches per request. A wake that reaches a later wait finds
    // no reply there and sleeps on; the sender outlives this call, which holds its gate.
    replyCondition.notify_one();
}

void UdpSender::DiscardQueuedDatagrams()
{
    auto& internals = Internals();
    std::lock_guard lock(internals.socketMutex);
    if (!internals.socket.is_open())
        return;
    // No receive is outstanding between waits, so nothing else reads the descriptor meanwhile.
    // One byte is enough: reading any part of a datagram removes all of it.
    unsigned char scratch = 0;
    for (;;) {
        auto const length = ::recvfrom(internals.socket.native_handle(), &scratch,
                                       sizeof scratch, MSG_DONTWAIT, nullptr, nullptr);
        if (length >= 0 || errno == EINTR)
            continue;
        return;  // EAGAIN: the queue is empty; any other error will show on the next receive
    }
}

bool UdpSender::AcceptsSource(boost::asio::ip::udp::endpoint const& source) const
{
    auto const& address = waitDestination.address();
    // Any member of a group, or any host of a broadcast domain, may answer.
    bool const anySource = broadcast || address.is_multicast() ||
                           (address.is_v4() &&
                            address.to_v4() == boost::asio::ip::address_v4::broadcast());
    return anySource || source == waitDestination;
}

}  // namespace Orva::Ipc
