// One request and its reply on a socket of its own, driven by the io_context: the deadline is a
// timer, and whichever of the reply and the timer comes first ends the exchange.
#include "UdpProtocol/UdpExchange.h"

#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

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
      deadline(service), memory(std::make_shared<OperationMemory>()),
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
    if (closed) {
        Finish(End::SendFailed, "socket closed", nullptr);
        return;
    }
    if (!socket.is_open())
        MoveToFreshPort(std::chrono::milliseconds::zero());
    if (!socket.is_open()) {
        Finish(End::SendFailed, "no socket could be opened", nullptr);
        return;
    }
    // Every datagram is read as it comes and judged by its source and the port it was sent to,
    // so nothing queued needs reading first; a port flooded since the last exchange is left to
    // the flood.
    if (flooded)
        MoveToFreshPort(ReplyRules::DuplicateWindow);
    readIdle = 0;

    boost::system::error_code error;
    std::size_t const sent = socket.send_to(boost::asio::buffer(datagram), destination, 0, error);
    if (error || sent == 0) {
        Finish(End::SendFailed, error ? error.message() : "nothing was sent", nullptr);
        return;
    }
    if (!waitForReply) {
        // Nobody reads this request's answer; after the move it finds no socket instead of the
        // next request's wait.
        MoveToFreshPort(ReplyRules::QuarantineFor(wait));
        Finish(End::Replied, {}, nullptr);
        return;
    }

    ArmWait();
    due = DeadlineAfter(std::chrono::steady_clock::now(), wait);
    // A timer still set for an earlier exchange's deadline fires first and sets itself again
    // for this one: re-arming it for every request would cost a cancelled wait and a timer
    // update each time.
    if (!timerSet || due < timerDue)
        ArmDeadline();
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
    if (!busy)
        return;
    busy = false;
    // The receive still pending carries the old number and ends with operation_aborted; the
    // answer, if it comes, finds no socket.
    MoveToFreshPort(ReplyRules::QuarantineFor(wait));
}

void UdpExchange::Close()
{
    busy = false;
    closed = true;
    ++current;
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

void UdpExchange::ArmWait()
{
    if (armed || flooded || !socket.is_open())
        return;
    armed = true;
    // The operation lives in memory of the exchange's own: armed on a thread of the application,
    // it would otherwise cost an allocation per request. A wait, not a receive: each datagram is
    // read in one call together with the port it was sent to, and no read is tried before there
    // is anything to read.
    socket.async_wait(
        boost::asio::ip::udp::socket::wait_read,
        AllocatingHandler(memory->receive, [this, keep = memory, number = armNumber](
                                               boost::system::error_code const& error) {
            OnReadable(error, number);
        }));
}

void UdpExchange::OnReadable(boost::system::error_code const& error, std::uint64_t number)
{
    using Action = ReplyRules::Action;
    // Datagrams read on one wake-up, so that a busy queue does not hold up the io_context; and
    // those read between exchanges after which the port counts as flooded: far more than the
    // copies and strays a working server and its neighbours leave between two requests.
    constexpr int ReadsPerWake = 16;
    constexpr int MaxIdleReads = 64;
    std::unique_lock lock(guard);
    // The wait of a socket left since: whatever reaches it is nobody's.
    if (number != armNumber)
        return;
    armed = false;
    // Aborted by a close; after another error the wait runs into its deadline.
    if (error)
        return;
    for (int read = 0; read < ReadsPerWake; ++read) {
        ReplyRules::Facts facts;
        ReplyRules::ReadDatagram(socket, buffer.data(), buffer.size(), facts);
        if (facts.error == boost::asio::error::would_block)
            break;
        facts.destination = destination;
        facts.port = port;
        facts.anySource = ReplyRules::AnySourceAnswers(destination.address(), false);
        facts.waitOpen = busy;
        auto const step = ReplyRules::Decide(facts);
        if (!busy && step.action == Action::WaitOn && ++readIdle > MaxIdleReads) {
            flooded = true;  // not armed again: the next exchange moves
            return;
        }
        if (step.record) {
            // Recorded without the lock: a log sink may take a while, or make a request itself.
            lock.unlock();
            ReplyRules::RecordRefused(step.verdict, facts.bytes, facts.source);
            lock.lock();
            if (number != armNumber)
                return;
        }
        if (step.action == Action::Nothing) {
            // Nothing listens there: the exchange ends now, and moves. A report read after its
            // exchange is taken off the socket, and reading goes on. Any other error leaves the
            // wait to its deadline.
            if (!Unreachable::NothingListens(socket, facts.error))
                return;
            if (busy) {
                Finish(End::Unreachable, {}, &lock);
                return;
            }
            continue;
        }
        if (step.action == Action::Fail) {
            Finish(End::Cut, {}, &lock);  // moves to a fresh port, armed there
            return;
        }
        if (step.action == Action::Deliver) {
            answered = true;
            Finish(End::Replied,
                   std::string(reinterpret_cast<char const*>(buffer.data()), facts.bytes), &lock);
            break;
        }
    }
    ArmWait();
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
        MoveToFreshPort(ReplyRules::QuarantineFor(wait));
    // Dropped by the system, the request is never answered: the port needs no window. The move
    // leaves the error behind with the old descriptor.
    if (end == End::Unreachable)
        MoveToFreshPort(std::chrono::milliseconds::zero());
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

void UdpExchange::MoveToFreshPort(std::chrono::milliseconds window)
{
    if (closed)
        return;
    // The old port is left even when no fresh one can be had; an answer may still reach it.
    ReplyRules::Retire(port, window);
    boost::system::error_code error;
    bool reports = false;
    auto fresh = ReplyRules::OpenFresh(service, localAddress, error, &reports);
    // The old descriptor stays bound for its window, with whatever was queued on it; its pending
    // receive, if any, ends with operation_aborted. Without a fresh port it must not serve another
    // request either.
    std::uint16_t const closedEarly = retired.Hold(std::move(socket), window);
    if (closedEarly != 0)
        boost::asio::post(service,
                          [closedEarly] { RetiredSockets::RecordClosedEarly(closedEarly); });
    if (error) {
        // Recorded on the io_context, where no lock of the owner is held.
        boost::asio::post(service,
                          [reason = error.message()] { ReplyRules::RecordMoveFailure(reason); });
        port = 0;
        return;
    }
    if (reportUnreachable)
        Unreachable::Report(fresh);
    port = ReplyRules::PortOf(fresh);  // 0: the next move makes a new socket again
    socket = std::move(fresh);
    reportsDestinations = reports;
    flooded = false;
    readIdle = 0;
    // The wait armed on the old socket was cancelled with it.
    armed = false;
    ++armNumber;
    ArmWait();
}

void UdpExchange::ChangePortInPlace()
{
    // A socket that cannot tell a datagram for its old port (an emulator may not) takes a fresh
    // one instead.
    if (!reportsDestinations ||
        !ReplyRules::ChangePortInPlace(socket, localAddress, port, ReplyRules::DuplicateWindow))
        MoveToFreshPort(ReplyRules::DuplicateWindow);
}

}  // namespace Orva::Ipc
