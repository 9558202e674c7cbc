// The sender's replies: the bounded wait on the caller's thread, and the receive on the
// io_context's thread that hands a reply to the stored callback and ends the wait.
#include "UdpProtocol.h"

#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>

#include "UdpProtocol/BoundaryGuard.h"
#include "UdpProtocol/PortPressure.h"
#include "UdpProtocol/ReadableWait.h"
#include "UdpProtocol/ReplyRules.h"
#include "UdpProtocol/Unreachable.h"
#include "UdpSenderImpl.h"
#include "UdpSocketImpl.h"

namespace Orva::Ipc {

namespace {

// The longest single sleep of a wait. The wait hands its deadline to the system in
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
    slot.sentAt = std::chrono::steady_clock::now();
    activeWait = slot.wait;
    current = &slot;
    waitDestination = destination;
    this->leaveAfterReply = leaveAfterReply;
    readIdle = 0;
    {
        std::shared_lock socketLock(socketMutex);
        if (socket.is_open()) {
            // Armed already, unless a flood or an error of the system stopped it.
            ArmLocked();
            return true;
        }
    }
    // Closed by another thread: no reply can arrive.
    EndUnsent(slot);
    return false;
}

void UdpSender::Impl::EndUnsent(ReplyWait& slot)
{
    if (activeWait == slot.wait && slot.wait != 0) {
        activeWait = 0;
        current = nullptr;
    }
    slot.wait = 0;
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
            replyCondition.WaitUntil(lock, until);
        }
        end = slot.replyBytes != 0 ? WaitEnd::Replied
              : slot.replyCut      ? WaitEnd::Cut
              : slot.unreachable   ? WaitEnd::Unreachable
                                   : WaitEnd::TimedOut;

        // Out of time, or ended by its reply as it was handed on (the next request's wait may
        // have begun since). A datagram read after this finds no wait open and is dropped; a
        // reply that arrives later is taken care of by the move below.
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
        if (reportsDestinations && ReplyRules::ChangePortInPlace(socket, sourceAddress, localPort,
                                                                 ReplyRules::DuplicateWindow))
            return;
        localPort = 0;
    }
    // The descriptor could not change its port, or could not tell a datagram for its old one (an
    // emulator may not): a fresh socket instead, or, failing that, the next request moves before
    // it leaves.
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
    ReplyRules::Facts facts;
    facts.error = error;
    facts.bytes = bytes;
    facts.source = state.remoteEndpoint;
    // A record, a copy or a lock that fails leaves the wait, if any, to run into its deadline.
    GuardBoundary([&] { state.DeliverReceived(facts, wait, true); },
                  [](char const* what) { RecordCompletionException(__LINE__, what); });
}

void UdpSender::Impl::ArmLocked(bool queueMayHoldMore)
{
    // Under a shared lock two threads may get here at once: one of them arms.
    if (!socket.is_open() || flooded || armed.exchange(true))
        return;
    auto complete = [this, gate = gate,
                     number = armNumber](boost::system::error_code const& error) {
        // What fails, the gate's own lock included, leaves the wait to run into its deadline.
        GuardBoundary(
            [&] {
                CompletionGate::Pass pass(*gate);
                if (pass)
                    OnReadable(error, number);
            },
            [](char const* what) { RecordCompletionException(__LINE__, what); });
    };
    // A wait, not a receive: the datagram is read below in one call together with the port it
    // was sent to, and no read is tried before there is anything to read. The kept wait learns
    // only of datagrams that come after its last completion; when some may be queued already,
    // unread, the plain one asks the system whether any are.
    AllocatingHandler handler(gate->receiveMemory, std::move(complete));
    AwaitReadable(socket, std::move(handler), queueMayHoldMore);
}

void UdpSender::Impl::Arm(bool queueMayHoldMore)
{
    std::shared_lock lock(socketMutex);
    ArmLocked(queueMayHoldMore);
}

void UdpSender::Impl::OnReadable(boost::system::error_code const& error, std::uint64_t number)
{
    // Datagrams read on one wake-up before arming again, so that a busy queue does not hold up
    // the io_context's other work.
    constexpr int ReadsPerWake = 16;
    {
        std::shared_lock lock(socketMutex);
        if (number != armNumber)
            return;  // the wait of a descriptor left since
        armed = false;
    }
    // Cancelled or closed: whoever did it arms again if there is anything to wait for.
    if (error)
        return;
    for (int read = 0; read < ReadsPerWake; ++read) {
        ReplyRules::Facts facts;
        {
            std::shared_lock socketLock(socketMutex);
            if (!socket.is_open() || number != armNumber)
                return;
            ReplyRules::ReadDatagram(socket, recBuf.data(), recBuf.size(), facts);
            facts.port = localPort;
        }
        if (facts.error == boost::asio::error::would_block) {
            Arm(false);
            return;
        }
        auto const action = DeliverReceived(std::move(facts), 0, false);
        // Handed on, the socket has moved and was armed before the hand-over; failed, the waiter
        // moves it. An error of the system, read on, could be met again and again: the next wait
        // arms again.
        if (action != ReplyRules::Action::WaitOn)
            return;
    }
    Arm(true);
}

ReplyRules::Action UdpSender::Impl::DeliverReceived(ReplyRules::Facts facts, std::uint64_t wait,
                                                    bool direct)
{
    using Action = ReplyRules::Action;
    // The datagrams read between waits after which the port counts as flooded: far more than
    // the copies and stray datagrams that a working server and its neighbours leave between
    // two requests.
    constexpr int MaxIdleReads = 64;
    ReplyRules::Step step{};
    std::string reply;
    {
        std::lock_guard lock(replyMutex);
        if (direct) {
            // The wait that was current when it was called has ended; nobody expects this
            // datagram any more, and the buffer may already belong to the next wait.
            if (activeWait != wait)
                return Action::Nothing;
        } else {
            wait = activeWait;
        }
        facts.destination = waitDestination;
        // Outside a wait (a direct call with none in progress) there is no destination to check.
        facts.anySource = wait == 0 ||
                          ReplyRules::AnySourceAnswers(waitDestination.address(), broadcast);
        facts.waitOpen = direct || wait != 0;
        step = ReplyRules::Decide(facts);
        if (!facts.waitOpen && step.action == Action::WaitOn && ++readIdle > MaxIdleReads) {
            flooded = true;
            return Action::Nothing;
        }
        if (step.action == Action::Nothing && facts.error) {
            // Nothing listens at the destination (reported only on a socket set up for it): the
            // wait ends now. A report read with no wait open is taken off the socket, and reading
            // goes on. After another error the wait runs into its deadline, and the socket moves
            // on.
            std::shared_lock socketLock(socketMutex);
            if (Unreachable::NothingListens(socket, facts.error)) {
                if (wait == 0 || current == nullptr)
                    return Action::WaitOn;
                current->unreachable = true;
                replyCondition.NotifyAll();
            }
            return Action::Nothing;
        }
        // From the server, but no answer: its no-reply record must not ask whether it runs.
        if (wait != 0 && current != nullptr &&
            (step.verdict == ReplyRules::Verdict::Stale ||
             step.verdict == ReplyRules::Verdict::Empty))
            current->serverHeard = true;
        if (step.action == Action::Deliver)
            reply.assign(reinterpret_cast<char const*>(recBuf.data()), facts.bytes);
    }
    auto const verdict = step.verdict;
    auto const bytes = facts.bytes;
    auto const& source = facts.source;
    // Written without the lock: a log sink may take a while, or make a request itself.
    if (step.record)
        ReplyRules::RecordRefused(verdict, bytes, source, &service);
    if (step.action != Action::Fail && step.action != Action::Deliver)
        return step.action;
    if (step.action == Action::Fail) {
        // The request fails now, rather than at its deadline, once the record is written.
        std::lock_guard lock(replyMutex);
        if (wait != 0 && activeWait == wait && current != nullptr) {
            current->replyCut = true;
            replyCondition.NotifyAll();
        }
        return step.action;
    }

    auto callback = owner.Callback();
    if (!callback) {
        LogFailure("HandleReceiveFrom", __LINE__, "Callback function is null.");
        return Action::Nothing;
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
            return Action::Nothing;
        if (wait != 0 && current != nullptr) {
            answered = current;
            answered->delivering = true;
            delivering = answered;
            leave = leaveAfterReply;
            // A wait for several replies stays open, so that the next one, read before its caller
            // has woken, is not dropped as nobody's; the caller ends it and begins the next under
            // the lock.
            if (leave) {
                activeWait = 0;
                current = nullptr;
            }
        }
    }
    // Armed again before the hand-over, so that nothing of it is left for this thread once the
    // caller wakes: on one core the caller runs at once, and would otherwise wait for it. A
    // datagram queued behind this reply is read when the next one comes, and judged then.
    Arm(false);
    // A server may send its answer twice. The next request may leave from inside the callback,
    // within microseconds, and a copy that has not arrived by then cannot be told from that
    // request's own reply; on another port it can no longer reach it, and a copy already queued
    // is judged by the port it was sent to. The port is left by the thread that sends next,
    // before it sends; a copy that comes meanwhile finds no wait open and is dropped.
    if (leave)
        portChangeDue = true;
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
                return Action::Deliver;
            delivering = nullptr;
            answered->delivering = false;
            if (returned)
                answered->replyBytes = static_cast<std::uint32_t>(bytes);
        } else if (activeWait != wait) {
            // A direct call whose wait has begun meanwhile: that wait's reply is another one.
            return Action::Deliver;
        }
        if (!returned && answered == nullptr)
            return Action::Deliver;
    }
    // Woken after the unlock: a caller woken while the lock is still held would at once block
    // on it again, which costs two more switches per request. The wait of the next request,
    // begun from inside the callback, may share the condition variable with the one just
    // answered, so all are woken; each finds its own outcome and sleeps on without it. The sender
    // outlives this call, which holds its gate.
    replyCondition.NotifyAll();
    return Action::Deliver;
}

}  // namespace Orva::Ipc
