// The listener: receives on the io_context's thread and hands each datagram, through its queue, to
// the callback on a worker thread of its own.
#include "UdpProtocol.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "UdpSocketImpl.h"

namespace Orva::Ipc {

namespace {

// Runs one step at a thread's boundary: whatever it throws is recorded, not let out, since an
// exception leaving a worker or an I/O completion ends the whole process. `prefix` starts the
// record of a standard exception; `unknown` is the record of any other.
template <typename Step>
void Guarded(std::string_view function, int line, char const* prefix, char const* unknown,
             Step&& step) noexcept
{
    try {
        step();
    } catch (std::exception const& exception) {
        try {
            LogFailure(function, line, [&] { return prefix + std::string(exception.what()); });
        } catch (...) {
            // Even the record could not be built; the thread goes on all the same.
        }
    } catch (...) {
        try {
            LogFailure(function, line, unknown);
        } catch (...) {
        }
    }
}

}  // namespace

UdpListener::UdpListener(boost::asio::io_context& service, std::string address, std::uint16_t port,
                         bool broadcast)
    : UdpSocket(service, std::move(address), port, true), broadcast(broadcast),
      queue([this](IncomingMessage&& message) { OnMessage(std::move(message)); },
            "UdpListenerQueue", 1, [this](std::size_t remaining) { OnConsumed(remaining); })
{
}

UdpListener::UdpListener(boost::asio::io_context& service, std::string address, std::uint16_t port,
                         std::string multicastGroup, int multicastHops)
    : UdpSocket(service, std::move(address), port, true), multicastGroup(std::move(multicastGroup)),
      multicastHops(multicastHops),
      queue([this](IncomingMessage&& message) { OnMessage(std::move(message)); },
            "UdpListenerQueue", 1, [this](std::size_t remaining) { OnConsumed(remaining); })
{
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
            std::swap(cutCallback, onCut);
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
            CompletionGate::Pass pass(*gate);
            if (pass)
                Guarded("HandleReceive", __LINE__,
                        "STL exception has occurred = ", "Unknown exception has occurred.",
                        [&] { HandleReceive(error, bytes); });
        });
}

void UdpListener::HandleReceive(boost::system::error_code const& error, std::size_t bytes)
{
    bool const cut = error == boost::asio::error::message_size || bytes > ReceiveBufferSize;
    if (error && !cut) {
        // Receiving ends here, after Stop as after any other failure.
        LogFailure("HandleReceive", __LINE__,
                   [&] { return "Error on receive message. Error code = " + error.message(); });
        return;
    }
    bool rearm = true;
    // A datagram that cannot be queued (no memory) is lost, but receiving goes on.
    Guarded("HandleReceive", __LINE__,
            "STL exception has occurred = ", "Unknown exception has occurred.",
            [&] { rearm = Take(bytes, cut); });
    if (rearm)
        StartReceive();
}

bool UdpListener::Take(std::size_t bytes, bool cut)
{
    if (bytes == 0 && !cut)
        return true;
    IncomingMessage message;
    message.endpoint = remoteEndpoint;
    if (cut) {
        // Only the length is kept: the first 1000 bytes of a longer datagram are no datagram.
        message.cutLength = std::max(bytes, ReceiveBufferSize + 1);
    } else {
        // Copied out before the next receive may write the buffer again.
        message.message.assign(reinterpret_cast<char const*>(RecBuf()), bytes);
    }
    std::unique_lock flow(flowMutex);
    if (queue.Push(std::move(message)) < MaxQueuedMessages)
        return true;
    // Held under flowMutex with the push, so that the worker, which takes the lock after each
    // message, cannot miss the hold and leave receiving stopped for good.
    receiveHeld = true;
    bool const record = !holdRecorded;
    holdRecorded = true;
    flow.unlock();
    if (record) {
        try {
            LogFailure("HandleReceive", __LINE__, [&] {
                return "Event queue full (" + std::to_string(MaxQueuedMessages) +
                       " datagrams): events held back until the worker catches up.";
            });
        } catch (...) {
            // The hold stands without its record; a throw here would arm a second receive.
        }
    }
    return false;
}

void UdpListener::OnConsumed(std::size_t remaining)
{
    bool resume = false;
    {
        std::lock_guard flow(flowMutex);
        if (receiveHeld && remaining <= ResumeQueuedMessages) {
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
    boost::asio::post(Service(), [this, gate = Internals().gate] {
        CompletionGate::Pass pass(*gate);
        if (pass)
            Guarded("HandleReceive", __LINE__,
                    "STL exception has occurred = ", "Unknown exception has occurred.",
                    [this] { StartReceive(); });
    });
}

void UdpListener::OnMessage(IncomingMessage&& message) const
{
    if (message.cutLength > 0) {
        LogFailure("OnMessage", __LINE__, [&] {
            return "Datagram of " + std::to_string(message.cutLength) + " bytes from " +
                   message.endpoint.address().to_string() + ":" +
                   std::to_string(message.endpoint.port()) + " is longer than the " +
                   std::to_string(ReceiveBufferSize) + "-byte buffer: not delivered.";
        });
        CutDatagramCallback onCut;
        {
            std::lock_guard lock(Internals().callbackMutex);
            onCut = cutCallback;
        }
        if (onCut) {
            Guarded("OnMessage", __LINE__, "STL exception calling 'pfnCallback' = ",
                    "Unknown exception calling 'pfnCallback'.",
                    [&] { onCut(message.cutLength, message.endpoint); });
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
    Guarded("OnMessage", __LINE__,
            "STL exception calling 'pfnCallback' = ", "Unknown exception calling 'pfnCallback'.",
            [&] { callback(std::move(message.message), message.endpoint); });
}

bool UdpListener::Send(std::string const& reply,
                       boost::asio::ip::udp::endpoint const& destination) const
{
    if (!IsOpen()) {
        LogFailure("Send", __LINE__, "Socket not open or send to socket failed.");
        return false;
    }
    return Internals().SendDatagram(reply, destination);
}

bool UdpListener::Stop()
{
    return Close();
}

}  // namespace Orva::Ipc
