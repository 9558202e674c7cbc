// The sender: its options, and one datagram out; the wait for the reply is in UdpSenderReplies.cpp.
#include "UdpProtocol.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include "SocketOptions.h"
#include "UdpProtocol/BoundaryGuard.h"
#include "UdpProtocol/PortPressure.h"
#include "UdpProtocol/ReplyRules.h"
#include "UdpSenderImpl.h"
#include "UdpSocketImpl.h"

namespace Orva::Ipc {

UdpSender::UdpSender(boost::asio::io_context& service, std::string address, std::uint16_t port)
    : UdpSender(service, std::move(address), port, std::string())
{
}

UdpSender::UdpSender(boost::asio::io_context& service, std::string address, std::uint16_t port,
                     std::string const& sourceAddress)
    : UdpSocket(std::make_unique<Impl>(*this, service, std::move(address), port,
                                       ParseAddress(sourceAddress)))
{
}

UdpSender::Impl& UdpSender::Internals() const
{
    return static_cast<Impl&>(UdpSocket::Internals());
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
    auto& state = Internals();
    state.portChangeDue = false;
    state.ApplyOptions(state.multicastGroup, state.multicastHops, state.broadcast,
                       state.socketSetup);
    // The port bound at construction may be one that another request socket of this process
    // left lately: the socket leaves it now, before any request. Nothing was sent from it, so no
    // answer of its own can come there, and it needs no window; should the move fail, the first
    // request tries again before it leaves.
    bool retiredPort = false;
    {
        std::lock_guard socketLock(state.socketMutex);
        retiredPort = ReplyRules::Retired(ReplyRules::PortOf(state.socket));
        state.reportsDestinations = ReplyRules::ReportDestinations(state.socket);
    }
    if (retiredPort)
        state.MoveToFreshPort(std::chrono::milliseconds::zero());
    state.Arm();
    return true;
}

void UdpSender::SetMulticast(std::string group, int hops)
{
    Internals().multicastGroup = std::move(group);
    Internals().multicastHops = hops;
}

void UdpSender::SetBroadcast(bool enable)
{
    Internals().broadcast = enable;
}

void UdpSender::SetSocketSetup(SocketSetup setup)
{
    Internals().socketSetup = std::move(setup);
}

bool UdpSender::Send(std::string const& message, std::chrono::milliseconds timeout,
                     bool multipleReplies, bool waitForReply)
{
    return Send(message, Endpoint(), timeout, multipleReplies, waitForReply);
}

bool UdpSender::Send(std::string const& message, boost::asio::ip::udp::endpoint const& destination,
                     std::chrono::milliseconds timeout, bool multipleReplies, bool waitForReply)
{
    ReplyWait slot;
    return Internals().Send(message, destination, timeout, multipleReplies, waitForReply, slot);
}

bool UdpSender::Impl::Send(std::string const& message,
                           boost::asio::ip::udp::endpoint const& destination,
                           std::chrono::milliseconds timeout, bool multipleReplies,
                           bool waitForReply, ReplyWait& slot)
{
    slot.Clear();
    if (!owner.IsOpen()) {
        LogFailure("Send", __LINE__, "Socket not open or send to socket failed.");
        return false;
    }

    // Without a callback there is nobody to hand a reply to, so there is nothing to wait for, and
    // nothing that arrives is ever read.
    bool const hasCallback = static_cast<bool>(owner.Callback());
    bool const waits = waitForReply && hasCallback;

    if (timeout == std::chrono::milliseconds::zero())
        timeout = owner.ReceiveTimeout();
    // The port that the last reply came to is left before anything else leaves.
    if (hasCallback)
        LeaveAnsweredPort();
    // An earlier request's answer may still arrive on this port until the move that failed after
    // it has been made; a request sent from here could take it for its own reply. No fresh port
    // now: the request waits for one in the process's line (PortQueue), within its own wait.
    if (hasCallback && freshPortDue) {
        auto const start = std::chrono::steady_clock::now();
        bool const moved = PortQueue::AwaitPort(
            [this] {
                return !freshPortDue ||
                       MoveToFreshPort(ReplyRules::QuarantineFor(owner.ReceiveTimeout()), false);
            },
            DeadlineAfter(start, timeout));
        if (!moved) {
            LogFailure("Send", __LINE__, "Request not sent: the socket still has an earlier port.");
            return false;
        }
        auto const waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        timeout = std::max(timeout - waited, std::chrono::milliseconds(1));
    }

    // Every datagram is read as it comes and judged by where it came from and the port it was
    // sent to, so nothing queued needs reading before a request leaves. A port flooded between
    // requests, though, is left for one the flood has not found yet, rather than read on for as
    // long as the flood lasts with the request lock of every caller held.
    if (waits && flooded)
        MoveToFreshPort(ReplyRules::DuplicateWindow);

    if (waits) {
        // The wait begins before the datagram leaves, so that a reply quicker than this thread
        // finds it open.
        std::unique_lock lock(replyMutex);
        bool const begun = BeginWait(slot, destination, !multipleReplies);
        lock.unlock();
        // Closed by another thread since it was looked at: the send records it.
        if (!begun) {
            SendDatagram(message, destination);
            return false;
        }
        bool sent = false;
        try {
            sent = SendDatagram(message, destination);
        } catch (...) {
            lock.lock();
            EndUnsent(slot);
            throw;
        }
        lock.lock();
        if (!sent) {
            EndUnsent(slot);
            return false;
        }
        slot.sent = true;
        return WaitForReplies(lock, slot, destination, timeout, multipleReplies, true);
    }

    if (!SendDatagram(message, destination))
        return false;
    {
        // Nobody waits for this request's answer, so the next request that waits would read it.
        // Moved, the socket leaves that answer to a port that no longer exists.
        if (hasCallback)
            MoveToFreshPort(ReplyRules::QuarantineFor(owner.ReceiveTimeout()));
        return true;
    }
}

bool ReplyWait::Send(UdpSender& sender, std::string const& message, bool waitForReply)
{
    return sender.Internals().Send(message, sender.Endpoint(), std::chrono::milliseconds(0), false,
                                   waitForReply, *this);
}

bool ReplyWait::TimedOut() const
{
    return wait != 0 && replyBytes == 0 && !replyCut && !unreachable;
}

void ReplyWait::Clear()
{
    sent = false;
    wait = 0;
    sentAt = {};
    replyBytes = 0;
    replyCut = false;
    unreachable = false;
    delivering = false;
    serverHeard = false;
}

bool ReplyWait::SendAndBeginWait(UdpSender& sender, std::string const& message)
{
    auto& state = sender.Internals();
    Clear();
    if (!sender.IsOpen() || !sender.Callback())
        return false;
    state.LeaveAnsweredPort();
    // A flood moves the socket on the caller's own Send.
    if (state.freshPortDue || state.flooded)
        return false;
    boost::asio::ip::udp::endpoint const destination = state.endpoint;
    {
        // Begun before the datagram leaves, as Send does.
        std::lock_guard lock(state.replyMutex);
        if (state.activeWait != 0 || !state.BeginWait(*this, destination, true))
            return false;
    }
    boost::system::error_code error;
    std::size_t bytes = 0;
    {
        std::shared_lock socketLock(state.socketMutex);
        if (state.socket.is_open())
            bytes = state.socket.send_to(boost::asio::buffer(message), destination, 0, error);
    }
    std::lock_guard lock(state.replyMutex);
    // Nothing left: the caller's Send tries again and records what it meets.
    if (error || bytes == 0) {
        state.EndUnsent(*this);
        return false;
    }
    sent = true;
    return true;
}

bool UdpSender::Impl::MoveToFreshPort(std::chrono::milliseconds window, bool record)
{
    // The fresh socket is bound before the old one goes, so that a failure leaves the sender as it
    // was, and the system cannot hand out the old port again.
    boost::system::error_code error;
    bool reports = false;
    auto fresh = ReplyRules::OpenFresh(service, sourceAddress, error, &reports);
    bool ready = false;
    bool const usedUp = error == boost::asio::error::address_in_use;
    std::string failure;
    if (error) {
        failure = error.message();
    } else {
        // The options, the application's own included, go onto every descriptor: a move must not
        // quietly drop them. No other thread can reach the fresh socket yet, so no lock is held.
        GuardBoundary(
            [&] {
                ApplySocketOptions(fresh, multicastGroup, multicastHops, broadcast, socketSetup);
                ready = true;
            },
            [&](char const* what) {
                failure = what != nullptr ? what : "unknown exception from the socket setup";
            });
    }

    std::uint16_t closedEarly = 0;
    {
        std::lock_guard lock(socketMutex);
        // Closed for good meanwhile: there is nothing to move, and Close stays final.
        if (!socket.is_open()) {
            freshPortDue = false;
            return true;
        }
        if (ready) {
            // The same socket object takes the new descriptor, so Socket() and every reference
            // to it stay valid. The old descriptor stays bound for its window, with whatever
            // was queued on it and nothing reading it; a cancelled receive that has not
            // completed yet ends with operation_aborted as before.
            ReplyRules::Retire(ReplyRules::PortOf(socket), window);
            auto left = std::move(socket);
            socket = std::move(fresh);
            closedEarly = retired.Hold(std::move(left), window, endpoint);
            localPort = 0;
            freshPortDue = false;
            portChangeDue = false;  // a fresh port has had no reply yet
            flooded = false;
            reportsDestinations = reports;
            // The wait armed on the old descriptor was cancelled with it.
            armed = false;
            ++armNumber;
            ArmLocked();
        }
    }
    if (ready) {
        if (closedEarly != 0)
            RetiredSockets::RecordClosedEarly(closedEarly, &service);
        return true;
    }
    freshPortDue = true;
    if (record && usedUp)
        PortQueue::RecordRangeUsedUp();
    else if (record)
        ReplyRules::RecordMoveFailure(failure);
    return false;
}

}  // namespace Orva::Ipc
