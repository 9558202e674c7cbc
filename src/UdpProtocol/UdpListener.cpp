// The listener: receives on the io_context's thread and hands each datagram, through its queue, to
// the callback on a worker thread of its own.
#include "UdpProtocol.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include "UdpSocketImpl.h"

namespace Orva::Ipc {

UdpListener::UdpListener(boost::asio::io_context& service, std::string address,
                         std::uint16_t port, bool broadcast)
    : UdpSocket(service, std::move(address), port, true), broadcast(broadcast),
      queue([this](IncomingMessage&& message) { OnMessage(std::move(message)); },
            "UdpListenerQueue", 1)
{
}

UdpListener::UdpListener(boost::asio::io_context& service, std::string address,
                         std::uint16_t port, std::string multicastGroup, int multicastHops)
    : UdpSocket(service, std::move(address), port, true),
      multicastGroup(std::move(multicastGroup)), multicastHops(multicastHops),
      queue([this](IncomingMessage&& message) { OnMessage(std::move(message)); },
            "UdpListenerQueue", 1)
{
}

UdpListener::~UdpListener()
{
    try {
        Stop();
    } catch (...) {
        // Reported nowhere; the base closes the descriptor once more.
    }
    // The aborted receive may still be queued on the io_context; it must find the listener gone
    // rather than push onto the queue that is destroyed next.
    Internals().gate->Shut();
}

bool UdpListener::Start(DatagramCallback callback, std::chrono::milliseconds timeout)
{
    if (IsOpen())
        return true;
    try {
        if (!UdpSocket::Open(std::move(callback), timeout))
            return true;
        Internals().ApplyOptions(multicastGroup, multicastHops, broadcast);
        StartReceive();
    } catch (std::exception const& exception) {
        // The listener stays open; without the receive it hears nothing until StartReceive.
        LogFailure("Start", __LINE__, [&] {
            return std::string("STL exception has occurred = ") + exception.what();
        });
    }
    return true;
}

void UdpListener::StartReceive()
{
    auto& internals = Internals();
    std::lock_guard lock(internals.socketMutex);
    if (!internals.socket.is_open())
        return;
    internals.socket.async_receive_from(
        boost::asio::buffer(internals.recBuf), remoteEndpoint,
        [this, gate = internals.gate](boost::system::error_code const& error, std::size_t bytes) {
            CompletionGate::Pass pass(*gate);
            if (pass)
                HandleReceive(error, bytes);
        });
}

void UdpListener::HandleReceive(boost::system::error_code const& error, std::size_t bytes)
{
    // A datagram longer than the buffer is still data, cut to the buffer's size.
    if (error && error != boost::asio::error::message_size) {
        // Receiving ends here, after Stop as after any other failure.
        LogFailure("HandleReceive", __LINE__, [&] {
            return "Error on receive message. Error code = " + error.message();
        });
        return;
    }
    if (bytes > 0) {
        // Copied out before the next receive may write the buffer again.
        queue.Push(IncomingMessage{
            std::string(reinterpret_cast<char const*>(RecBuf()), std::min(bytes, ReceiveBufferSize)),
            remoteEndpoint});
    }
    // Re-armed at once, so reception never waits for the callback.
    StartReceive();
}

void UdpListener::OnMessage(IncomingMessage&& message) const
{
    if (message.message.empty())
        return;
    auto callback = Callback();
    if (!callback) {
        LogFailure("OnMessage", __LINE__,
                   [&] { return "No function handler for message: " + message.message; });
        return;
    }
    try {
        callback(std::move(message.message), message.endpoint);
    } catch (std::exception const& exception) {
        // One failing datagram must not end the worker: the next one is delivered as usual.
        LogFailure("OnMessage", __LINE__, [&] {
            return std::string("STL exception calling 'pfnCallback' = ") + exception.what();
        });
    }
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
