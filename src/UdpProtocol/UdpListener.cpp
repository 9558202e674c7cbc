// The listener: receives on the io_context's thread and hands each datagram, through its queue, to
// the callback on a worker thread of its own.
#include "UdpProtocol.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "UdpProtocol/BoundaryGuard.h"
#include "UdpProtocol/RecordLimiter.h"
#include "UdpSocketImpl.h"

namespace Orva::Ipc {

// The listener's state beyond what every socket has: the flow control of its queue and the end
// of dispatch.
class UdpListener::Impl : public UdpSocket::Impl
{
public:
    Impl(UdpListener& owner, boost::asio::io_context& service, std::string address,
         std::uint16_t port)
        : UdpSocket::Impl(service, std::move(address), port, true), owner(owner)
    {
    }

    // Queues one received datagram; false when the queue is now full, or the listener stopped,
    // and receiving must wait.
    bool Take(std::size_t bytes, bool cut);
    // Called by the worker after each message with the number still queued; re-arms the receive
    // held back by a full queue once the worker has caught up.
    void OnConsumed(std::size_t remaining);

    UdpListener& owner;
    CutDatagramCallback cutCallback;  // guarded by callbackMutex
    // Guards the two flags and the spare buffers below, and the setting of `stopped`; taken
    // before the queue's own lock, never during a callback.
    std::mutex flowMutex;
    bool receiveHeld = false;   // the queue was full and no receive is armed
    bool holdRecorded = false;  // this episode's record is written; cleared when the queue drains
    // The text buffers of datagrams the worker has dispatched, handed back for the next ones to
    // be copied into, so that events one at a time cost no allocation for their text. Two, since
    // the next event may come as soon as the answer has left, before the worker has handed its
    // buffer back; in a burst the others are allocated and freed. Each holds at most a buffer's
    // worth, about ReceiveBufferSize bytes.
    std::string spares[2];
    // Where the worker keeps that buffer from the end of the callback to the consumed hook, which
    // hands it back under flowMutex. Touched by the worker thread alone.
    std::string returned;
    // Stop has begun: nothing more is queued, and the worker starts no callback. Read by the
    // worker without the lock.
    std::atomic<bool> stopped{false};
    // Datagrams that the worker had taken but dropped unstarted because Stop had begun.
    std::atomic<std::size_t> droppedTaken{0};
    // Datagrams that were still queued when dispatch ended; Stop's record counts them.
    std::atomic<std::size_t> droppedQueued{0};
    // Any local process may send to the event port: the records of what it can cause there are
    // kept within a few a second (see RecordLimiter).
    std::shared_ptr<RecordLimiter> fullQueueRecords = RecordLimiter::Create(
        RecordLimiter::SummaryRecord{"UdpProtocol", "HandleReceive", __LINE__, "Event queue full"});
    std::shared_ptr<RecordLimiter> cutRecords = RecordLimiter::Create(RecordLimiter::SummaryRecord{
        "UdpProtocol", "OnMessage", __LINE__, "Datagrams longer than the buffer"});
};

namespace {

// The record of an exception caught on the listener's I/O completions.
void RecordReceiveException(int line, char const* what)
{
    LogCaught("HandleReceive", line,
              "STL exception has occurred = ", "Unknown exception has occurred.", what);
}

// The record of an exception that a callback threw on the worker.
void RecordCallbackException(int line, char const* what)
{
    LogCaught("OnMessage", line,
              "STL exception calling 'pfnCallback' = ", "Unknown exception calling 'pfnCallback'.",
              what);
}

}  // namespace

UdpListener::UdpListener(boost::asio::io_context& service, std::string address, std::uint16_t port,
                         bool broadcast)
    : UdpSocket(std::make_unique<Impl>(*this, service, std::move(address), port)),
      broadcast(broadcast),
      queue([this](IncomingMessage&& message) { OnMessage(std::move(message)); },
            "UdpListenerQueue", 1,
            [this](std::size_t remaining) { Internals().OnConsumed(remaining); })
{
}

UdpListener::UdpListener(boost::asio::io_context& service, std::string address, std::uint16_t port,
                         std::string multicastGroup, int multicastHops)
    : UdpListener(service, std::move(address), port, false)
{
    // Read only by Start, which no thread can have called yet.
    this->multicastGroup = std::move(multicastGroup);
    this->multicastHops = multicastHops;
}

UdpListener::~UdpListener()
{
    try {
        Stop();
    } catch (...) {
        // Reported nowhere; the base closes the descriptor once more.
    }
    // The aborted receive, or a resume the worker posted, may still be queued on the io_context;
    // it must find the listener gone rather than push onto the queue that is destroyed next.
    Internals().gate->Shut();
}

UdpListener::Impl& UdpListener::Internals() const
{
    return static_cast<Impl&>(UdpSocket::Internals());
}

bool UdpListener::Start(DatagramCallback callback, std::chrono::milliseconds timeout)
{
    return Start(std::move(callback), timeout, {});
}

bool UdpListener::Start(DatagramCallback callback, std::chrono::milliseconds timeout,
                        CutDatagramCallback onCut)
{
    if (IsOpen())
        return true;
    try {
        if (!UdpSocket::Open(std::move(callback), timeout))
            return true;
        {
            std::lock_guard lock(Internals().callbackMutex);
            std::swap(Internals().cutCallback, onCut);
        }
        Internals().ApplyOptions(multicastGroup, multicastHops, broadcast);
        StartReceive();
    } catch (std::exception const& exception) {
        // The listener stays open; without the receive it hears nothing until StartReceive.
        LogFailure("Start", __LINE__,
                   [&] { return std::string("STL exception has occurred = ") + exception.what(); });
    }
    return true;
}

void UdpListener::StartReceive()
{
    auto& internals = Internals();
    std::shared_lock lock(internals.socketMutex);
    if (!internals.socket.is_open())
        return;
    // MSG_TRUNC makes the system report a datagram's whole length even when only the buffer's
    // worth was copied, so a longer datagram shows as more bytes than the buffer holds.
    internals.socket.async_receive_from(
        boost::asio::buffer(internals.recBuf), remoteEndpoint, MSG_TRUNC,
        [this, gate = internals.gate](boost::system::error_code const& error, std::size_t bytes) {
            GuardBoundary(
                [&] {
                    CompletionGate::Pass pass(*gate);
                    if (pass)
                        HandleReceive(error, bytes);
                },
                [](char const* what) { RecordReceiveException(__LINE__, what); });
        });
}

void UdpListener::HandleReceive(boost::system::error_code const& error, std::size_t bytes)
{
    bool const cut = error == boost::asio::error::message_size || bytes > ReceiveBufferSize;
    if (error && !cut) {
        // Receiving ends here, after Stop as after any other failure. The abort that Close causes
        // is a stop the application asked for, not a failure: recorded as an error, it would put
        // one into the system log at every clean shutdown. The socket is known closed once the
        // shared lock can be had, since Close holds it exclusively until the descriptor is gone.
        if (error == boost::asio::error::operation_aborted && !Internals().SocketIsOpen()) {
            if (QorLoggingStateIsActive(QorLogLevelTrace))
                RecordDeferral::Write(QorLogLevelTrace, "Receiving ended: the socket was closed.",
                                      "HandleReceive", "UdpProtocol", __LINE__);
            return;
        }
        LogFailure("HandleReceive", __LINE__, [&] {
            return fmt::format("Error on receive message. Error code = {}", error.message());
        });
        return;
    }
    bool rearm = true;
    // A datagram that cannot be queued (no memory) is lost, but receiving goes on.
    GuardBoundary([&] { rearm = Internals().Take(bytes, cut); },
                  [](char const* what) { RecordReceiveException(__LINE__, what); });
    if (rearm)
        StartReceive();
}

bool UdpListener::Impl::Take(std::size_t bytes, bool cut)
{
    if (bytes == 0 && !cut)
        return true;
    // A datagram that completed just as Stop closed the socket; nobody will dispatch it.
    if (stopped)
        return false;
    IncomingMessage message;
    message.endpoint = owner.remoteEndpoint;
    if (cut) {
        // Only the length is kept: the first 1000 bytes of a longer datagram are no datagram.
        message.cutLength = std::max(bytes, ReceiveBufferSize + 1);
    } else {
        {
            std::lock_guard flow(flowMutex);
            auto& larger = spares[0].capacity() >= spares[1].capacity() ? spares[0] : spares[1];
            message.message.swap(larger);
        }
        // Copied out before the next receive may write the buffer again.
        message.message.assign(reinterpret_cast<char const*>(recBuf.data()), bytes);
    }
    // Pushed outside flowMutex, so that the worker it wakes finds that lock free after its
    // callback. A Stop that began meanwhile has halted the queue, which then takes nothing.
    std::size_t const queued = owner.queue.Push(std::move(message));
    if (queued == 0)
        return false;
    if (queued < MaxQueuedMessages)
        return true;
    std::unique_lock flow(flowMutex);
    if (stopped)
        return false;
    // The worker may have emptied the queue between the push and this lock, its consumed hooks
    // finding no hold to end; it is looked at again under the lock that every later hook takes,
    // so that receiving cannot stay stopped for good.
    if (owner.queue.Size() <= ResumeQueuedMessages)
        return true;
    receiveHeld = true;
    bool const record = !holdRecorded;
    holdRecorded = true;
    flow.unlock();
    if (record) {
        try {
            if (!fullQueueRecords->Admit(&service))
                return false;
            // The constants by value here and below: fmt takes its arguments by reference, which
            // would make the public class's members symbols of the library.
            LogFailure("HandleReceive", __LINE__, [&] {
                return fmt::format("Event queue full ({} datagrams): events held back until the "
                                   "worker catches up.",
                                   std::size_t{MaxQueuedMessages});
            });
        } catch (...) {
            // The hold stands without its record; a throw here would arm a second receive.
        }
    }
    return false;
}

void UdpListener::Impl::OnConsumed(std::size_t remaining)
{
    bool resume = false;
    {
        std::lock_guard flow(flowMutex);
        // The larger buffer is kept: events of one size go round without an allocation.
        auto& smaller = spares[0].capacity() < spares[1].capacity() ? spares[0] : spares[1];
        if (returned.capacity() > smaller.capacity())
            smaller.swap(returned);
        if (receiveHeld && !stopped && remaining <= ResumeQueuedMessages) {
            receiveHeld = false;
            resume = true;
        }
        if (remaining == 0 && !receiveHeld)
            holdRecorded = false;
    }
    if (!resume)
        return;
    // The receive belongs to the I/O thread; the worker only asks for it, so exactly one
    // receive is outstanding again.
    boost::asio::post(service, [this, gate = gate] {
        GuardBoundary(
            [&] {
                CompletionGate::Pass pass(*gate);
                if (pass)
                    owner.StartReceive();
            },
            [](char const* what) { RecordReceiveException(__LINE__, what); });
    });
}

void UdpListener::OnMessage(IncomingMessage&& message) const
{
    auto& state = Internals();
    // Taken by the worker just before Stop began: Stop waits for this call, and it must not start
    // a callback that the application, told that the listener has stopped, no longer expects.
    if (state.stopped) {
        ++state.droppedTaken;
        return;
    }
    if (message.cutLength > 0) {
        if (state.cutRecords->Admit(&state.service))
            LogFailure("OnMessage", __LINE__, [&] {
                return fmt::format("Datagram of {} bytes from {}:{} is longer than the {}-byte "
                                   "buffer: not delivered.",
                                   message.cutLength, message.endpoint.address().to_string(),
                                   message.endpoint.port(), std::size_t{ReceiveBufferSize});
            });
        CutDatagramCallback onCut;
        {
            std::lock_guard lock(state.callbackMutex);
            onCut = state.cutCallback;
        }
        if (onCut) {
            GuardBoundary([&] { onCut(message.cutLength, message.endpoint); },
                          [](char const* what) { RecordCallbackException(__LINE__, what); });
        }
        return;
    }
    if (message.message.empty())
        return;
    auto callback = Callback();
    if (!callback) {
        LogFailure("OnMessage", __LINE__,
                   [&] { return "No function handler for message: " + message.message; });
        return;
    }
    // One failing datagram must not end the worker: the next one is delivered as usual.
    GuardBoundary([&] { callback(std::move(message.message), message.endpoint); },
                  [](char const* what) { RecordCallbackException(__LINE__, what); });
    // The text's buffer goes back to the receive, unless the callback kept it. Only the worker
    // keeps it: the consumed hook that hands it on runs on the worker, after this call.
    if (queue.OnWorkerThread())
        state.returned.swap(message.message);
}

bool UdpListener::Send(std::string const& reply,
                       boost::asio::ip::udp::endpoint const& destination) const
{
    // Whether the socket is still open is looked at by SendDatagram, under the lock it sends with.
    if (!Internals().opened) {
        LogFailure("Send", __LINE__, "Socket not open or send to socket failed.");
        return false;
    }
    return Internals().SendDatagram(reply, destination);
}

void UdpListener::Halt()
{
    auto& state = Internals();
    // Nothing more is queued or started; a datagram that arrives from now on is read and dropped,
    // as the close would have dropped it.
    std::lock_guard flow(state.flowMutex);
    state.stopped = true;
    state.droppedQueued += queue.Halt();
}

bool UdpListener::Stop()
{
    auto& state = Internals();
    Halt();
    // The callback in progress, if any, may still use what the application frees once Stop has
    // returned; inside that callback, waiting would mean waiting for itself. It is waited for
    // before the close, so that the answer it sends still leaves: the event it handled is not
    // left unanswered.
    std::size_t dropped = state.droppedQueued.exchange(0);
    if (!queue.OnWorkerThread()) {
        queue.WaitUntilIdle();
        dropped += state.droppedTaken.exchange(0);
    }
    bool const closed = Close();
    if (dropped > 0) {
        LogFailure("Stop", __LINE__, [&] {
            return fmt::format("Listener stopped: {} queued datagrams dropped unanswered.",
                               dropped);
        });
    }
    return closed;
}

}  // namespace Orva::Ipc
