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

#include "SocketOptions.h"
#include "UdpSocketImpl.h"

namespace Orva::Ipc {

namespace {

// The last resort of a completion: whatever failed, possibly the record itself, stops here,
// since an exception leaving a completion would end the io_context's thread.
void RecordUnknownException(int line) noexcept
{
    try {
        LogFailure("HandleReceiveFrom", line, "Unknown exception in a completion.");
    } catch (...) {
    }
}

}  // namespace

UdpSender::UdpSender(boost::asio::io_context& service, std::string address, std::uint16_t port)
    : UdpSocket(service, std::move(address), port, false)
{
}

UdpSender::UdpSender(boost::asio::io_context& service, std::string address, std::uint16_t port,
                     std::string const& sourceAddress)
    : UdpSocket(service, std::move(address), port, sourceAddress)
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

    // Without a callback there is nobody to hand a reply to, so there is nothing to wait for, and
    // nothing that arrives is ever read.
    bool const hasCallback = static_cast<bool>(Callback());
    bool const waits = waitForReply && hasCallback;

    // An earlier request's answer may still arrive on this port until the move that failed after
    // it has been made; a request sent from here could take it for its own reply.
    if (hasCallback && freshPortDue && !MoveToFreshPort()) {
        LogFailure("Send", __LINE__, "Request not sent: the socket still has an earlier port.");
        return false;
    }

    // Whatever already sits in the receive queue was sent before this request left: a duplicate
    // of an earlier reply, or a datagram from another process. It goes now. A queue that does not
    // empty within the bound is being flooded; rather than read on for as long as the flood lasts,
    // with the request lock of every caller held, the socket moves to a port the flood has not
    // found yet.
    if (waits && !DiscardQueuedDatagrams())
        MoveToFreshPort();

    if (!Internals().SendDatagram(message, destination))
        return false;
    if (!waits) {
        // Nobody waits for this request's answer, so the next request that waits would read it.
        // Moved, the socket leaves that answer to a port that no longer exists.
        if (hasCallback)
            MoveToFreshPort();
        return true;
    }

    if (timeout == std::chrono::milliseconds::zero())
        timeout = ReceiveTimeout();

    enum class WaitEnd
    {
        Replied,
        TimedOut,
        Cut,  // the destination sent a datagram longer than the receive buffer
    };

    // The reply may already be in the receive queue: the datagram left before the receive below
    // is started, and the receive reads what has arrived meanwhile.
    std::unique_lock lock(replyMutex);
    WaitEnd end = WaitEnd::TimedOut;
    do {
        // Each wait has a number of its own. The receive started for it carries that number to
        // its completion, so a completion that arrives after this wait has ended (its callback was
        // still running at the deadline, or it raced the cancel below) finds another number in
        // activeWait and neither wakes nor satisfies a later wait.
        std::uint64_t const wait = ++lastWait;
        activeWait = wait;
        waitDestination = destination;
        replyBytes = 0;
        replyCut = false;
        if (!StartReplyReceive(wait)) {
            // Closed by another thread since the datagram left: no reply can arrive.
            activeWait = 0;
            return false;
        }

        // The deadline is fixed once, on the monotonic clock: a spurious wake-up, or a datagram
        // from an unexpected source that re-arms the receive, does not extend the wait, and a
        // change of the wall clock does not shorten or stretch it.
        auto const deadline = std::chrono::steady_clock::now() + timeout;
        replyCondition.wait_until(lock, deadline, [this] { return replyBytes != 0 || replyCut; });
        end = replyBytes != 0 ? WaitEnd::Replied : replyCut ? WaitEnd::Cut : WaitEnd::TimedOut;

        if (end == WaitEnd::TimedOut) {
            // Out of time. The receive is still pending on the io_context and writes into this
            // object's buffer and endpoint, so it must not be left behind for the next wait to
            // share: cancel it. Asio still completes the cancelled operation: its handler runs
            // later, on the io_context's thread, with operation_aborted, and does nothing. Since
            // that handler holds a pointer to this sender, it passes the completion gate, which
            // turns it away if the sender has been destroyed meanwhile. If a datagram completed
            // the receive just before the cancel, that handler finds this wait over and drops the
            // datagram. A reply that arrives later is taken care of by the move below.
            std::lock_guard socketLock(Internals().socketMutex);
            boost::system::error_code ignored;
            Internals().socket.cancel(ignored);
        }
        activeWait = 0;
    } while (multipleReplies && end == WaitEnd::Replied);
    lock.unlock();

    // The request's last wait ended without its reply: the reply may still come, or more of them,
    // and would then be read by the next request. After the move it finds no socket, and whatever
    // is queued already goes with the old descriptor.
    if (end != WaitEnd::Replied)
        MoveToFreshPort();

    // With several replies expected, the end of the replies is the normal way for the call to end.
    if (multipleReplies)
        return end == WaitEnd::TimedOut;
    return end == WaitEnd::Replied;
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
    // MSG_TRUNC makes the receive report the datagram's real length, also when only its first
    // 1000 bytes fit into the buffer; without it a longer datagram would pass for a whole one.
    auto complete = [this, gate = internals.gate, wait](boost::system::error_code const& error,
                                                        std::size_t bytes) {
        // Nothing may leave a completion: it would end the io_context's thread. CompleteReceive
        // catches what it can name; this is for the gate's own lock.
        try {
            CompletionGate::Pass pass(*gate);
            if (pass)
                CompleteReceive(error, bytes, wait);
        } catch (...) {
            RecordUnknownException(__LINE__);
        }
    };
    internals.socket.async_receive_from(
        boost::asio::buffer(internals.recBuf), remoteEndpoint, MSG_TRUNC,
        AllocatingHandler(internals.gate->receiveMemory, std::move(complete)));
    return true;
}

void UdpSender::CompleteReceive(boost::system::error_code const& error, std::size_t bytes,
                                std::uint64_t wait)
{
    // A cancelled receive ends here too.
    if (error && error != boost::asio::error::message_size)
        return;

    try {
        // The receive reports a datagram's real length, so a longer one shows as more bytes than
        // the buffer holds; a datagram of exactly the buffer's size is whole.
        bool const cut = bytes > ReceiveBufferSize || error == boost::asio::error::message_size;
        std::string reply;
        boost::asio::ip::udp::endpoint source;
        bool unexpectedSource = false;
        {
            std::lock_guard lock(replyMutex);
            // The wait this receive was started for has ended; nobody expects this datagram any
            // more, and the buffer may already belong to the next wait's receive.
            if (activeWait != wait)
                return;
            source = remoteEndpoint;
            // Outside a wait (a direct call with none in progress) there is no destination to
            // check. The check comes first so that another process cannot end a wait even with an
            // empty or an oversized datagram.
            unexpectedSource = wait != 0 && !AcceptsSource(source);
            if (unexpectedSource) {
                // Not an answer to this request. The wait goes on to its own deadline with a fresh
                // receive; the datagram has been read and is gone.
                StartReplyReceive(wait);
            } else if (cut) {
                // The reply is this request's, but only part of it arrived: reading values from it
                // would pass cut data as whole. The request fails below, rather than at its
                // deadline, once the record is written.
            } else if (bytes == 0) {
                // The server's empty answer counts as none. The wait goes on listening, as for a
                // datagram from elsewhere: without a fresh receive the reply that follows would lie
                // unread until the deadline.
                if (wait != 0)
                    StartReplyReceive(wait);
                return;
            } else {
                reply.assign(reinterpret_cast<char const*>(RecBuf()), bytes);
            }
        }
        if (unexpectedSource) {
            LogFailure("HandleReceiveFrom", __LINE__, [&] {
                return "Discarded reply from unexpected source " + source.address().to_string() +
                       ":" + std::to_string(source.port()) + ".";
            });
            return;
        }
        if (cut) {
            LogFailure("HandleReceiveFrom", __LINE__, [&] {
                return "Discarded reply of " + std::to_string(bytes) + " bytes: longer than the " +
                       std::to_string(ReceiveBufferSize) + "-byte receive buffer.";
            });
            std::lock_guard lock(replyMutex);
            if (wait != 0 && activeWait == wait) {
                replyCut = true;
                replyCondition.notify_one();
            }
            return;
        }

        auto callback = Callback();
        if (!callback) {
            LogFailure("HandleReceiveFrom", __LINE__, "Callback function is null.");
            return;
        }
        // The callback runs without any lock, so it may block or send on another socket; the
        // waiting Send stays asleep until it has returned, so its caller finds what the callback
        // stored.
        try {
            callback(std::move(reply), source);
        } catch (std::exception const& exception) {
            LogFailure("HandleReceiveFrom", __LINE__, [&] {
                return std::string("STL exception on calling 'pfnCallback': ") + exception.what();
            });
            return;
        } catch (...) {
            LogFailure("HandleReceiveFrom", __LINE__,
                       "Unknown exception on calling 'pfnCallback'.");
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
        // Woken after the unlock: a caller woken while the lock is still held would at once block
        // on it again, which costs two more switches per request. A wake that reaches a later wait
        // finds no reply there and sleeps on; the sender outlives this call, which holds its gate.
        replyCondition.notify_one();
    } catch (...) {
        // A record, a copy or a lock that failed; the wait, if any, runs into its deadline.
        RecordUnknownException(__LINE__);
    }
}

bool UdpSender::DiscardQueuedDatagrams()
{
    // Far more than the duplicates and stray datagrams that a working server and its neighbours
    // leave between two requests; only a flood keeps the queue filled past it.
    constexpr int MaxDiscarded = 64;
    auto& internals = Internals();
    std::lock_guard lock(internals.socketMutex);
    if (!internals.socket.is_open())
        return true;
    // No receive is outstanding between waits, so nothing else reads the descriptor meanwhile.
    // One byte is enough: reading any part of a datagram removes all of it.
    unsigned char scratch = 0;
    for (int read = 0; read < MaxDiscarded; ++read) {
        auto const length = ::recvfrom(internals.socket.native_handle(), &scratch, sizeof scratch,
                                       MSG_DONTWAIT, nullptr, nullptr);
        if (length < 0 && errno != EINTR)
            return true;  // EAGAIN: the queue is empty; any other error will show on the receive
    }
    return false;
}

bool UdpSender::MoveToFreshPort()
{
    auto& internals = Internals();
    boost::asio::ip::udp::endpoint const local(internals.sourceAddress, 0);
    // The fresh socket is bound before the old one goes, so that a failure leaves the sender as it
    // was, and the system cannot hand out the old port again.
    boost::asio::ip::udp::socket fresh(internals.service);
    std::string failure;
    boost::system::error_code error;
    OpenCloseOnExec(fresh, local.protocol(), error);
    if (!error)
        fresh.bind(local, error);
    if (error) {
        failure = error.message();
    } else {
        try {
            ApplySocketOptions(fresh, multicastGroup, multicastHops, broadcast);
        } catch (std::exception const& exception) {
            failure = exception.what();
        }
    }

    {
        std::lock_guard lock(internals.socketMutex);
        // Closed for good meanwhile: there is nothing to move, and Close stays final.
        if (!internals.socket.is_open()) {
            freshPortDue = false;
            return true;
        }
        if (failure.empty()) {
            // The same socket object takes the new descriptor, so Socket() and every reference
            // to it stay valid; the old descriptor closes with whatever was queued on it. No
            // receive is outstanding, and a cancelled one that has not completed yet ends with
            // operation_aborted as before.
            internals.socket = std::move(fresh);
            freshPortDue = false;
            return true;
        }
    }
    freshPortDue = true;
    LogFailure("Send", __LINE__,
               [&] { return "Could not move to a fresh port: " + failure + "."; });
    return false;
}

bool UdpSender::AcceptsSource(boost::asio::ip::udp::endpoint const& source) const
{
    auto const& address = waitDestination.address();
    // Any member of a group, or any host of a broadcast domain, may answer.
    bool const anySource =
        broadcast || address.is_multicast() ||
        (address.is_v4() && address.to_v4() == boost::asio::ip::address_v4::broadcast());
    return anySource || source == waitDestination;
}

}  // namespace Orva::Ipc
