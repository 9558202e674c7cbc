// One request and its reply on a socket of its own, driven by the io_context: the deadline is a
// timer, and whichever of the reply and the timer comes first ends the exchange.
#include "UdpProtocol/UdpExchange.h"

#include <algorithm>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include "UdpProtocol/PortPressure.h"
#include "UdpProtocol/ReplyRules.h"
#include "UdpProtocol/Unreachable.h"
#include "UdpSocketImpl.h"

namespace Orva::Ipc {

struct UdpExchange::OperationMemory
{
    HandlerMemory receive;
    HandlerMemory deadline;
};

UdpExchange::UdpExchange(boost::asio::io_context& service, std::mutex& guard,
                         boost::asio::ip::udp::endpoint destination,
                         boost::asio::ip::address localAddress, EndCallback onEnd,
                         bool reportUnreachable)
    : service(service), guard(guard), destination(std::move(destination)),
      localAddress(std::move(localAddress)), onEnd(std::move(onEnd)), socket(service),
      deadline(service), portTimer(service), memory(std::make_shared<OperationMemory>()),
      reportUnreachable(reportUnreachable)
{
}

UdpExchange::~UdpExchange()
{
    try {
        Close();
    } catch (...) {
        // The timer's cancel failed; the socket member closes its descriptor regardless.
    }
}

void UdpExchange::Begin(std::string const& datagram, bool waitForReply,
                        std::chrono::milliseconds wait)
{
    // Not settled since the last answer (a callback that began at once): settle now.
    if (answered) {
        answered = false;
        ChangePortInPlace();
    }
    busy = true;
    ++current;
    this->wait = wait;
    serverHeard = false;
    if (closed) {
        Finish(End::SendFailed, "socket closed", nullptr);
        return;
    }
    // Behind requests of the process that wait for a port, this one waits too (PortQueue).
    if (!socket.is_open() &&
        (PortQueue::Waiting() || !MoveToFreshPort(std::chrono::milliseconds::zero()))) {
        portPlace = std::make_unique<PortQueue::Place>();
        pending = datagram;
        pendingWaits = waitForReply;
        portDue = DeadlineAfter(std::chrono::steady_clock::now(), wait);
        ArmPortRetry();
        return;
    }
    Transmit(datagram, waitForReply, wait);
}

void UdpExchange::Transmit(std::string const& datagram, bool waitForReply,
                           std::chrono::milliseconds replyWait)
{
    // What sits in the queue arrived before this request left: a copy of an earlier answer, or a
    // datagram of another process. Read on, it would pass for this request's reply. A queue that
    // does not empty within the bound is being flooded; the flood keeps the old port.
    if (!ReplyRules::DiscardQueued(socket))
        MoveToFreshPort(ReplyRules::DuplicateWindow);

    boost::system::error_code error;
    std::size_t const sent = socket.send_to(boost::asio::buffer(datagram), destination, 0, error);
    if (error || sent == 0) {
        Finish(End::SendFailed, error ? error.message() : "nothing was sent", nullptr);
        return;
    }
    if (!waitForReply) {
        // Nobody reads this request's answer; once left, the socket is no other request's.
        LeaveSocket(ReplyRules::QuarantineFor(wait));
        Finish(End::Replied, {}, nullptr);
        return;
    }

    ArmReceive();
    due = DeadlineAfter(std::chrono::steady_clock::now(), replyWait);
    // A timer still set for an earlier exchange's deadline fires first and sets itself again
    // for this one: re-arming it for every request would cost a cancelled wait and a timer
    // update each time.
    if (!timerSet || due < timerDue)
        ArmDeadline();
}

void UdpExchange::ArmPortRetry()
{
    portTimer.expires_after(PortQueue::RetryInterval);
    portTimer.async_wait(
        [this, keep = memory, id = current](boost::system::error_code const& error) {
            if (!error)
                OnPortRetry(id);
        });
}

void UdpExchange::OnPortRetry(std::uint64_t id)
{
    std::unique_lock lock(guard);
    if (id != current || !busy || !portPlace)
        return;
    auto const now = std::chrono::steady_clock::now();
    if (portPlace->First() && MoveToFreshPort(std::chrono::milliseconds::zero(), false)) {
        portPlace.reset();
        // The time in line counts against the request's own wait.
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(portDue - now);
        std::string const datagram = std::move(pending);
        Transmit(datagram, pendingWaits, std::max(left, std::chrono::milliseconds(1)));
        return;
    }
    if (now >= portDue) {
        portPlace.reset();
        Finish(End::SendFailed, "no fresh port came within the request's wait", &lock);
        return;
    }
    ArmPortRetry();
}

void UdpExchange::ArmDeadline()
{
    timerSet = true;
    timerDue = due;
    // A wait still set ends with operation_aborted, and its handler leaves the state alone.
    deadline.expires_at(due);
    deadline.async_wait(AllocatingHandler(
        memory->deadline,
        [this, keep = memory](boost::system::error_code const& error) { OnDeadline(error); }));
}

void UdpExchange::Abandon()
{
    // Also drops an end that Begin found at once and has not told yet.
    ++current;
    LeavePortLine();
    if (!busy)
        return;
    busy = false;
    // The receive still pending carries the old number and ends with operation_aborted; the
    // answer, if it comes, finds no socket.
    LeaveSocket(ReplyRules::QuarantineFor(wait));
}

void UdpExchange::Close()
{
    busy = false;
    closed = true;
    ++current;
    LeavePortLine();
    deadline.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
    retired.CloseAll();
}

void UdpExchange::LeavePortAfterAnswer()
{
    if (!answered || busy)
        return;
    answered = false;
    ChangePortInPlace();
}

void UdpExchange::ArmReceive()
{
    // The operations live in memory of the exchange's own: armed on a thread of the application,
    // they would otherwise cost an allocation each per request.
    socket.async_receive_from(
        boost::asio::buffer(buffer), source, ReplyRules::ReceiveFlags,
        AllocatingHandler(memory->receive,
                          [this, keep = memory,
                           id = current](boost::system::error_code const& error,
                                         std::size_t bytes) { OnReceive(error, bytes, id); }));
}

void UdpExchange::OnReceive(boost::system::error_code const& error, std::size_t bytes,
                            std::uint64_t id)
{
    using Verdict = ReplyRules::Verdict;
    std::unique_lock lock(guard);
    // A receive of an exchange that has ended (abandoned, timed out, closed) is nobody's.
    if (id != current || !busy)
        return;
    auto const verdict =
        ReplyRules::TakeAndJudge(socket, error, bytes, source, destination, port,
                                 ReplyRules::AnySourceAnswers(destination.address(), false));
    // From the server, but no answer: its no-reply record must not ask whether it runs.
    if (verdict == Verdict::Empty || verdict == Verdict::Stale)
        serverHeard = true;
    if (verdict == Verdict::Stray || verdict == Verdict::Cut || verdict == Verdict::Empty) {
        // Recorded without the lock: a log sink may take a while, or make a request itself.
        auto const from = source;
        lock.unlock();
        ReplyRules::RecordRefused(verdict, bytes, from, &service);
        lock.lock();
        if (id != current || !busy)
            return;
    }
    switch (verdict) {
    case Verdict::Failed:
        // Nothing listens there: the exchange ends now. Aborted by a move or a close; any other
        // error leaves the wait to its deadline.
        if (Unreachable::NothingListens(socket, error))
            Finish(End::Unreachable, {}, &lock);
        return;
    case Verdict::Stray:
    case Verdict::Stale:
    case Verdict::Gone:
    case Verdict::Empty:
        // No answer: the wait goes on listening.
        ArmReceive();
        return;
    case Verdict::Cut: Finish(End::Cut, {}, &lock); return;
    case Verdict::Reply:
        answered = true;
        Finish(End::Replied, std::string(reinterpret_cast<char const*>(buffer.data()), bytes),
               &lock);
        return;
    }
}

void UdpExchange::OnDeadline(boost::system::error_code const& error)
{
    // Set again for an earlier deadline, or closed: the state is the later wait's.
    if (error)
        return;
    std::unique_lock lock(guard);
    timerSet = false;
    if (closed || !busy)
        return;
    if (std::chrono::steady_clock::now() < due) {
        // An earlier exchange's deadline: this one's comes later.
        ArmDeadline();
        return;
    }
    Finish(End::TimedOut, {}, &lock);
}

void UdpExchange::Finish(End end, std::string&& data, std::unique_lock<std::mutex>* lock)
{
    busy = false;
    ++current;
    // The deadline timer stays set; when it fires with no exchange due, nothing happens.
    // Whatever still answers this request must not reach the next one. The pending receive of a
    // timed-out exchange goes with the old descriptor, ending with operation_aborted.
    if (end == End::TimedOut || end == End::Cut)
        LeaveSocket(ReplyRules::QuarantineFor(wait));
    // Dropped by the system, the request is never answered: the port needs no window. The error
    // stays behind with the old descriptor.
    if (end == End::Unreachable)
        LeaveSocket(std::chrono::milliseconds::zero());
    if (lock != nullptr) {
        onEnd(*lock, end, std::move(data));
        return;
    }
    boost::asio::post(service, [this, end, id = current, data = std::move(data)]() mutable {
        std::unique_lock held(guard);
        // Abandoned or closed since: that end is nobody's.
        if (id == current)
            onEnd(held, end, std::move(data));
    });
}

void UdpExchange::LeavePortLine()
{
    if (!portPlace)
        return;
    portPlace.reset();
    pending.clear();
    boost::system::error_code ignored;
    portTimer.cancel(ignored);
}

bool UdpExchange::MoveToFreshPort(std::chrono::milliseconds window, bool record)
{
    if (closed)
        return false;
    // The old port is left even when no fresh one can be had; an answer may still reach it.
    ReplyRules::Retire(port, window);
    boost::system::error_code error;
    auto fresh = ReplyRules::OpenFresh(service, localAddress, error);
    // Without a fresh port the old one must not serve another request either.
    LeaveSocket(window);
    if (error) {
        // Recorded on the io_context, where no lock of the owner is held.
        if (record && error == boost::asio::error::address_in_use)
            boost::asio::post(service, [] { PortQueue::RecordRangeUsedUp(); });
        else if (record)
            boost::asio::post(
                service, [reason = error.message()] { ReplyRules::RecordMoveFailure(reason); });
        return false;
    }
    if (reportUnreachable)
        Unreachable::Report(fresh);
    port = ReplyRules::PortOf(fresh);  // 0: the next move makes a new socket again
    socket = std::move(fresh);
    return true;
}

void UdpExchange::LeaveSocket(std::chrono::milliseconds window)
{
    if (closed)
        return;
    ReplyRules::Retire(port, window);
    // The old descriptor stays bound for its window, with whatever was queued on it; its pending
    // receive, if any, ends with operation_aborted.
    std::uint16_t const closedEarly = retired.Hold(std::move(socket), window, destination);
    if (closedEarly != 0)
        boost::asio::post(service, [held = &service, closedEarly] {
            RetiredSockets::RecordClosedEarly(closedEarly, held);
        });
    port = 0;
}

void UdpExchange::ChangePortInPlace()
{
    // Requests of the process wait for ports: this socket takes none ahead of them, and its
    // next request joins the line.
    if (PortQueue::Waiting()) {
        LeaveSocket(ReplyRules::DuplicateWindow);
        return;
    }
    if (!ReplyRules::ChangePortInPlace(socket, localAddress, port, ReplyRules::DuplicateWindow))
        MoveToFreshPort(ReplyRules::DuplicateWindow);
}

}  // namespace Orva::Ipc
