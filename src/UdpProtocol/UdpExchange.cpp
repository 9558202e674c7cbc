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
    HandlerMemory deadline;
    // The socket's read, and one for the read of a socket just left, whose cancel is still on
    // its way; a third at once takes the heap.
    std::array<ReplyRead, 2> reads;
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
        // Nobody reads this request's answer; once left, the socket is no other request's.
        LeaveSocket(ReplyRules::QuarantineFor(wait));
        Finish(End::Replied, {}, nullptr);
        return;
    }

    ArmWait();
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
    // The wait armed on the socket goes with it; the answer, if it comes, finds no socket of
    // this exchange.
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

void UdpExchange::ArmWait()
{
    if (armed || flooded || !socket.is_open())
        return;
    armed = true;
    // The read lives in memory of the exchange's own: armed on a thread of the application, it
    // would otherwise cost an allocation per request.
    ReplyRead* read = nullptr;
    for (auto& candidate : memory->reads)
        if (!candidate.Busy()) {
            read = &candidate;
            break;
        }
    if (read == nullptr)
        read = new ReplyRead(true);
    read->Start(socket, !reportUnreachable, &UdpExchange::OnRead, this, memory, armNumber);
}

void UdpExchange::OnRead(void* exchange, ReplyRead& read)
{
    static_cast<UdpExchange*>(exchange)->OnReadable(read);
}

void UdpExchange::OnReadable(ReplyRead& read)
{
    using Action = ReplyRules::Action;
    // Datagrams read between exchanges after which the port counts as flooded: far more than the
    // copies and strays a working server and its neighbours leave between two requests.
    constexpr int MaxIdleReads = 64;
    std::unique_lock lock(guard);
    // Released with the lock held, on every way out, once its datagrams are judged.
    struct Release
    {
        ReplyRead& read;
        ~Release() { read.Release(); }
    } const release{read};
    std::uint64_t const number = read.Number();
    // The read of a socket left since: whatever reached it is nobody's.
    if (number != armNumber)
        return;
    armed = false;
    // Aborted by a close; or ended with nothing, as the reactor ends a read on a descriptor it
    // is shutting down: arming again would only end the same way.
    if (read.Error() == boost::asio::error::operation_aborted ||
        (!read.Error() && read.Count() == 0))
        return;
    // A failed receive is one fact to judge; else each datagram read.
    int const judged = read.Error() ? 1 : read.Count();
    for (int index = 0; index < judged; ++index) {
        ReplyRules::Facts facts;
        if (read.Error()) {
            facts.error = read.Error();
        } else {
            facts.bytes = read.At(index).bytes;
            facts.source = read.At(index).source;
            facts.sentTo = read.At(index).sentTo;
        }
        facts.destination = destination;
        facts.port = port;
        facts.anySource = ReplyRules::AnySourceAnswers(destination.address(), false);
        facts.waitOpen = busy;
        auto const step = ReplyRules::Decide(facts);
        // From the server, but no answer: its no-reply record must not ask whether it runs.
        if (busy && (step.verdict == ReplyRules::Verdict::Empty ||
                     step.verdict == ReplyRules::Verdict::Stale))
            serverHeard = true;
        if (!busy && step.action == Action::WaitOn && ++readIdle > MaxIdleReads) {
            flooded = true;  // not armed again: the next exchange moves
            return;
        }
        if (step.record) {
            // Recorded without the lock: a log sink may take a while, or make a request itself.
            lock.unlock();
            ReplyRules::RecordRefused(step.verdict, facts.bytes, facts.source, &service);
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
            Finish(End::Cut, {}, &lock);  // leaves the socket; the next exchange opens one
            return;
        }
        if (step.action == Action::Deliver) {
            answered = true;
            Finish(
                End::Replied,
                std::string(reinterpret_cast<char const*>(read.At(index).data.data()), facts.bytes),
                &lock);
            // Another datagram of the same read is judged with no wait open.
            if (number != armNumber)
                return;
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
    // Whatever still answers this request must not reach the next one. The wait armed on the
    // socket goes with the old descriptor; the next Begin opens a fresh one.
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
    bool reports = false;
    auto fresh = ReplyRules::OpenFresh(service, localAddress, error, &reports);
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
    reportsDestinations = reports;
    ArmWait();
    return true;
}

void UdpExchange::LeaveSocket(std::chrono::milliseconds window)
{
    if (closed)
        return;
    ReplyRules::Retire(port, window);
    // The old descriptor stays bound for its window, with whatever was queued on it; the wait
    // armed on it is cancelled with it.
    std::uint16_t const closedEarly = retired.Hold(std::move(socket), window, destination);
    if (closedEarly != 0)
        boost::asio::post(service, [held = &service, closedEarly] {
            RetiredSockets::RecordClosedEarly(closedEarly, held);
        });
    port = 0;
    flooded = false;
    readIdle = 0;
    armed = false;
    ++armNumber;
}

void UdpExchange::ChangePortInPlace()
{
    // Requests of the process wait for ports: this socket takes none ahead of them, and its
    // next request joins the line.
    if (PortQueue::Waiting()) {
        LeaveSocket(ReplyRules::DuplicateWindow);
        return;
    }
    // A socket that cannot tell a datagram for its old port (an emulator may not) takes a fresh
    // one instead.
    if (!reportsDestinations ||
        !ReplyRules::ChangePortInPlace(socket, localAddress, port, ReplyRules::DuplicateWindow))
        MoveToFreshPort(ReplyRules::DuplicateWindow);
}

}  // namespace Orva::Ipc
