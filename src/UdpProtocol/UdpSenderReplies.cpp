// The sender's replies: the bounded wait on the caller's thread, and the receive on the
// io_context's thread that hands a reply to the stored callback and ends the wait.
#include "UdpProtocol.h"

#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>

#include "UdpProtocol/BoundaryGuard.h"
#include "UdpProtocol/PortPressure.h"
#include "UdpProtocol/ReplyRules.h"
#include "UdpProtocol/Unreachable.h"
#include "UdpSenderImpl.h"
#include "UdpSocketImpl.h"

namespace Orva::Ipc {

namespace {

// The longest single sleep of a wait. The condition variable hands its deadline to the system in
// seconds of the system's time type; with a 32-bit time_t a deadline decades ahead would not fit,
// so a long wait sleeps in steps towards its deadline.
constexpr std::chrono::hours LongestSleep{1};

// The record of the last resort of a completion, whose exception would otherwise end the
// io_context's thread.
void RecordCompletionException(int line, char const* what)
{
    LogCaught("HandleReceiveFrom", line,
              "Exception in a completion: ", "Unknown exception in a completion.", what);
}

}  // namespace

bool ReplyWait::AwaitReply(UdpSender& sender, std::chrono::milliseconds timeout)
{
    if (!sent)
        return false;
    if (timeout == std::chrono::milliseconds::zero())
        timeout = sender.ReceiveTimeout();
    auto& state = sender.Internals();
    std::unique_lock lock(state.replyMutex);
    return state.WaitForReplies(lock, *this, state.endpoint, timeout, false, true);
}

bool ReplyWait::ReplyBeingHandedOn(UdpSender& sender) const
{
    auto& state = sender.Internals();
    std::lock_guard lock(state.replyMutex);
    return state.delivering == this;
}

bool UdpSender::Impl::BeginWait(ReplyWait& slot, boost::asio::ip::udp::endpoint const& destination,
                                bool leaveAfterReply)
{
    // Each wait has a number of its own. The receive started for it carries that number to its
    // completion, so a completion that arrives after this wait has ended (its callback was still
    // running at the deadline, or it raced the cancel below) finds another number in activeWait
    // and neither wakes nor satisfies a later wait.
    slot.wait = ++lastWait;
    slot.replyBytes = 0;
    slot.replyCut = false;
    slot.serverHeard = false;
    activeWait = slot.wait;
    current = &slot;
    waitDestination = destination;
    this->leaveAfterReply = leaveAfterReply;
    if (StartReplyReceive(slot.wait))
        return true;
    // Closed by another thread since the datagram left: no reply can arrive.
    activeWait = 0;
    current = nullptr;
    slot.wait = 0;
    return false;
}

bool UdpSender::Impl::WaitForReplies(std::unique_lock<std::mutex>& lock, ReplyWait& slot,
                                     boost::asio::ip::udp::endpoint const& destination,
                                     std::chrono::milliseconds timeout, bool multipleReplies,
                                     bool begun)
{
    enum class WaitEnd
    {
        Replied,
        TimedOut,
        Cut,          // the destination sent a datagram longer than the receive buffer
        Unreachable,  // nothing listens at the destination
    };

    WaitEnd end = WaitEnd::TimedOut;
    bool replyCame = false;  // at the deadline, but still with the callback
    auto const answered = [&slot] {
        return slot.replyBytes != 0 || slot.replyCut || slot.unreachable;
    };
    do {
        auto start = slot.sentAt;
        if (!begun) {
            if (!BeginWait(slot, destination, !multipleReplies))
                return false;
            start = std::chrono::steady_clock::now();
        } else if (slot.wait == 0 && !answered()) {
            return false;  // sent without blocking, but no wait could begin
        }
        begun = false;

        // The deadline is fixed once, on the monotonic clock: a spurious wake-up, or a datagram
        // from an unexpected source that re-arms the receive, does not extend the wait, and a
        // change of the wall clock does not shorten or stretch it.
        auto const deadline = DeadlineAfter(start, timeout);
        for (;;) {
            auto const now = std::chrono::steady_clock::now();
            if (answered())
                break;
            if (now >= deadline) {
                // Its reply came but is still with the callback: the wait ends all the same.
                // Nothing of it is left to arrive late, so the socket stays, and so does the
                // receive of a request that may have left since.
                if (slot.delivering && delivering == &slot) {
                    delivering = nullptr;
                    replyCame = true;
                }
                break;
            }
            auto const until = deadline - now > LongestSleep ? now + LongestSleep : deadline;
            if (replyCondition.wait_until(lock, until, answered))
                break;
        }
        end = slot.replyBytes != 0 ? WaitEnd::Replied
              : slot.replyCut      ? WaitEnd::Cut
              : slot.unreachable   ? WaitEnd::Unreachable
                                   : WaitEnd::TimedOut;

        if (end == WaitEnd::TimedOut && !replyCame) {
            // Out of time. The receive is still pending on the io_context and writes into this
            // object's buffer and endpoint, so it must not be left behind for the next wait to
            // share: cancel it. Asio still completes the cancelled operation: its handler runs
            // later, on the io_context's thread, with operation_aborted, and does nothing. Since
            // that handler holds a pointer to this sender, it passes the completion gate, which
            // turns it away if the sender has been destroyed meanwhile. If a datagram completed
            // the receive just before the cancel, that handler finds this wait over and drops the
            // datagram. A reply that arrives later is taken care of by the move below.
            std::lock_guard socketLock(socketMutex);
            boost::system::error_code ignored;
            socket.cancel(ignored);
        }
        // A reply ends its wait as it is handed on; the next request's wait may have begun since.
        if (activeWait == slot.wait) {
            activeWait = 0;
            current = nullptr;
        }
    } while (multipleReplies && end == WaitEnd::Replied);
    lock.unlock();

    // The request's last wait ended without its reply: the reply may still come, or more of them,
    // and would then be read by the next request. After the move it finds no socket, and whatever
    // is queued already goes with the old descriptor.
    // A request that nothing listened for was dropped by the system and will never be answered:
    // its port needs no window.
    if (end != WaitEnd::Replied && !replyCame)
        MoveToFreshPort(end == WaitEnd::Unreachable ? std::chrono::milliseconds::zero()
                                                    : ReplyRules::QuarantineFor(timeout));

    // With several replies expected, the end of the replies is the normal way for the call to end.
    if (multipleReplies)
        return end == WaitEnd::TimedOut;
    return end == WaitEnd::Replied;
}

void UdpSender::Impl::LeavePortAfterReply()
{
    // Requests of the process wait for ports: this socket takes none ahead of them; its next
    // request moves, in line.
    if (PortQueue::Waiting()) {
        freshPortDue = true;
        return;
    }
    {
        std::lock_guard socketLock(socketMutex);
        if (!socket.is_open())
            return;
        if (localPort == 0)
            localPort = ReplyRules::PortOf(socket);
        if (ReplyRules::ChangePortInPlace(socket, sourceAddress, localPort,
                                          ReplyRules::DuplicateWindow))
            return;
        localPort = 0;
    }
    // The descriptor could not change its port: a fresh socket instead, or, failing that, the
    // next request moves before it leaves.
    MoveToFreshPort(ReplyRules::DuplicateWindow);
}

void UdpSender::HandleReceiveFrom(boost::system::error_code const& error, std::size_t bytes)
{
    auto& state = Internals();
    std::uint64_t wait = 0;
    {
        std::lock_guard lock(state.replyMutex);
        wait = state.activeWait;
    }
    // A record, a copy or a lock that fails leaves the wait, if any, to run into its deadline.
    GuardBoundary([&] { state.DeliverReceived(error, bytes, wait, false); },
                  [](char const* what) { RecordCompletionException(__LINE__, what); });
}

bool UdpSender::Impl::StartReplyReceive(std::uint64_t wait)
{
    std::lock_guard lock(socketMutex);
    if (!socket.is_open())
        return false;
    auto complete = [this, gate = gate, wait](boost::system::error_code const& error,
                                              std::size_t bytes) {
        // What fails, the gate's own lock included, leaves the wait to run into its deadline.
        GuardBoundary(
            [&] {
                CompletionGate::Pass pass(*gate);
                if (pass)
                    DeliverReceived(error, bytes, wait, true);
            },
            [](char const* what) { RecordCompletionException(__LINE__, what); });
    };
    socket.async_receive_from(boost::asio::buffer(recBuf), remoteEndpoint, ReplyRules::ReceiveFlags,
                              AllocatingHandler(gate->receiveMemory, std::move(complete)));
    return true;
}

void UdpSender::Impl::DeliverReceived(boost::system::error_code const& error, std::size_t bytes,
                                      std::uint64_t wait, bool peeked)
{
    using Verdict = ReplyRules::Verdict;
    auto verdict = Verdict::Failed;
    std::string reply;
    boost::asio::ip::udp::endpoint source;
    {
        std::lock_guard lock(replyMutex);
        // The wait this receive was started for has ended; nobody expects this datagram any
        // more, and the buffer may already belong to the next wait's receive.
        if (activeWait != wait)
            return;
        source = remoteEndpoint;
        // Outside a wait (a direct call with none in progress) there is no destination to check.
        bool const anySource = wait == 0 ||
                               ReplyRules::AnySourceAnswers(waitDestination.address(), broadcast);
        if (peeked) {
            // The datagram is still queued; a stale completion leaves it to the next discard or
            // receive. The port is 0 until the first change in place, before which no datagram
            // can have been sent to another.
            std::shared_lock socketLock(socketMutex);
            verdict = ReplyRules::TakeAndJudge(socket, error, bytes, source, waitDestination,
                                               localPort, anySource);
        } else {
            verdict = ReplyRules::Judge(error, bytes, source, 0, waitDestination, 0, anySource);
        }
        switch (verdict) {
        case Verdict::Failed:
            // Nothing listens at the destination (reported only on a socket set up for it): the
            // wait ends now. A cancelled receive ends here too; after another error the wait
            // runs into its deadline, and the socket moves on.
            if (wait != 0 && current != nullptr) {
                std::shared_lock socketLock(socketMutex);
                if (Unreachable::NothingListens(socket, error)) {
                    current->unreachable = true;
                    replyCondition.notify_all();
                }
            }
            return;
        case Verdict::Stale:
        case Verdict::Empty:
            // From the server, but no answer: its no-reply record must not ask whether it runs.
            if (wait != 0 && current != nullptr)
                current->serverHeard = true;
            [[fallthrough]];
        case Verdict::Stray:
        case Verdict::Gone:
            // No answer to this request: the wait goes on to its own deadline with a fresh
            // receive, without which the reply that follows would lie unread until then. The
            // datagram has been read and is gone.
            if (wait != 0)
                StartReplyReceive(wait);
            break;
        case Verdict::Cut:
            // The request fails below, rather than at its deadline, once the record is written.
            break;
        case Verdict::Reply:
            reply.assign(reinterpret_cast<char const*>(recBuf.data()), bytes);
            break;
        }
    }
    // Written without the lock: a log sink may take a while, or make a request itself.
    ReplyRules::RecordRefused(verdict, bytes, source, &service);
    if (verdict != Verdict::Cut && verdict != Verdict::Reply)
        return;
    if (verdict == Verdict::Cut) {
        std::lock_guard lock(replyMutex);
        if (wait != 0 && activeWait == wait && current != nullptr) {
            current->replyCut = true;
            replyCondition.notify_all();
        }
        return;
    }

    auto callback = owner.Callback();
    if (!callback) {
        LogFailure("HandleReceiveFrom", __LINE__, "Callback function is null.");
        return;
    }
    // The wait ends as the reply is handed on, so that the next request may begin its own from
    // inside the callback, before this one's caller has woken. Its outcome is told once the
    // callback has returned, unless the caller has reached its deadline first.
    ReplyWait* answered = nullptr;
    bool leave = false;
    {
        std::lock_guard lock(replyMutex);
        // The wait may have reached its deadline meanwhile; nobody reads this reply any more.
        if (activeWait != wait)
            return;
        if (wait != 0 && current != nullptr) {
            answered = current;
            answered->delivering = true;
            delivering = answered;
            activeWait = 0;
            current = nullptr;
            leave = leaveAfterReply;
        }
    }
    // A server may send its answer twice. The next request may leave from inside the callback,
    // within microseconds, and a copy that has not arrived by then cannot be told from that
    // request's own reply; on another port it can no longer reach it. A copy already queued goes
    // with the discard before the next request leaves.
    if (leave)
        LeavePortAfterReply();
    // The callback runs without any lock, so it may block or send on another socket; the
    // waiting Send stays asleep until it has returned, so its caller finds what the callback
    // stored.
    bool returned = false;
    GuardBoundary(
        [&] {
            callback(std::move(reply), source);
            returned = true;
        },
        [](char const* what) {
            LogCaught("HandleReceiveFrom", __LINE__, "STL exception on calling 'pfnCallback': ",
                      "Unknown exception on calling 'pfnCallback'.", what);
        });

    {
        std::lock_guard lock(replyMutex);
        if (answered != nullptr) {
            // Its caller may have given up at its deadline meanwhile, and gone.
            if (delivering != answered)
                return;
            delivering = nullptr;
            answered->delivering = false;
            if (returned)
                answered->replyBytes = static_cast<std::uint32_t>(bytes);
        } else if (activeWait != wait) {
            // A direct call whose wait has begun meanwhile: that wait's reply is another one.
            return;
        }
        if (!returned && answered == nullptr)
            return;
    }
    // Woken after the unlock: a caller woken while the lock is still held would at once block
    // on it again, which costs two more switches per request. The wait of the next request,
    // begun from inside the callback, may share the condition variable with the one just
    // answered, so all are woken; each finds its own outcome and sleeps on without it. The sender
    // outlives this call, which holds its gate.
    replyCondition.notify_all();
}

}  // namespace Orva::Ipc
