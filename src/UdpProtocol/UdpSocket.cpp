// The socket base of the sender and the listener: construction, the stored callback, Close.
#include "UdpSocketImpl.h"

#include "SocketOptions.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace Orva::Ipc {

boost::asio::ip::address ParseAddress(std::string const& text)
{
    if (text.empty())
        return boost::asio::ip::address_v4::loopback();
    return boost::asio::ip::make_address(text);
}

void OpenCloseOnExec(boost::asio::ip::udp::socket& socket, boost::asio::ip::udp const& protocol,
                     boost::system::error_code& error)
{
    // Asio's own open sets close-on-exec only afterwards, leaving a moment in which a fork and
    // exec on another thread inherits the descriptor; SOCK_CLOEXEC leaves none.
    int const descriptor =
        ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (descriptor < 0) {
        error.assign(errno, boost::system::system_category());
        return;
    }
    socket.assign(protocol, descriptor, error);
    if (error)
        ::close(descriptor);
}

UdpSocket::Impl::Impl(boost::asio::io_context& service, std::string address, std::uint16_t port,
                      bool bindToEndpoint, boost::asio::ip::address sourceAddress)
    : address(std::move(address)), port(port), service(service),
      endpoint(ParseAddress(this->address), port), sourceAddress(std::move(sourceAddress)),
      socket(service)
{
    // An unbound socket still needs a source address: its own, on a port the system picks.
    boost::asio::ip::udp::endpoint const local =
        bindToEndpoint ? endpoint : boost::asio::ip::udp::endpoint(this->sourceAddress, 0);
    boost::system::error_code error;
    OpenCloseOnExec(socket, local.protocol(), error);
    if (error)
        throw boost::system::system_error(error, "open");
    // A failed bind leaves the constructor; the socket member closes the descriptor.
    socket.bind(local);
}

UdpSocket::Impl::~Impl()
{
    std::lock_guard lock(socketMutex);
    if (socket.is_open()) {
        boost::system::error_code ignored;
        socket.close(ignored);
    }
    opened = false;
}

bool UdpSocket::Impl::SocketIsOpen() const
{
    std::shared_lock lock(socketMutex);
    return socket.is_open();
}

void UdpSocket::Impl::ApplyOptions(std::string const& multicastGroup, int multicastHops,
                                   bool broadcast, SocketSetup const& setup)
{
    std::lock_guard lock(socketMutex);
    if (socket.is_open())
        ApplySocketOptions(socket, multicastGroup, multicastHops, broadcast, setup);
}

bool UdpSocket::Impl::SendDatagram(std::string const& datagram,
                                   boost::asio::ip::udp::endpoint const& destination)
{
    bool closed = false;
    std::size_t written = 0;
    {
        std::shared_lock lock(socketMutex);
        // Close may have come from another thread since the caller looked; a closed socket is an
        // expected failure, not the system error that send_to would raise for it.
        closed = !socket.is_open();
        if (!closed)
            written = socket.send_to(boost::asio::buffer(datagram), destination);
    }
    if (closed) {
        LogFailure("Send", __LINE__, "Socket not open or send to socket failed.");
        return false;
    }
    if (written == 0) {
        LogFailure("Send", __LINE__, "Send to socket failed.");
        return false;
    }
    return true;
}

UdpSocket::UdpSocket(boost::asio::io_context& service, std::string address, std::uint16_t port,
                     bool bindToEndpoint)
    : impl(std::make_unique<Impl>(service, std::move(address), port, bindToEndpoint))
{
}

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}

UdpSocket::~UdpSocket()
{
    try {
        Close();
    } catch (...) {
        // A failing close cannot be reported from a destructor; the implementation object closes
        // the descriptor once more, ignoring the error.
    }
}

bool UdpSocket::Open(DatagramCallback callback, std::chrono::milliseconds timeout)
{
    if (IsOpen())
        return false;
    {
        std::lock_guard lock(impl->callbackMutex);
        // Swapped rather than assigned, so that the old callback is destroyed outside the lock.
        std::swap(impl->pfnCallback, callback);
        if (timeout > std::chrono::milliseconds::zero())
            impl->receiveTimeout = timeout;
    }
    impl->opened = true;
    return true;
}

bool UdpSocket::Close()
{
    std::lock_guard lock(impl->socketMutex);
    if (!impl->socket.is_open())
        return true;
    // Outstanding receives complete with operation_aborted. A failing close throws and leaves
    // `opened` set.
    impl->socket.close();
    impl->opened = false;
    impl->retired.CloseAll();
    return true;
}

bool UdpSocket::IsOpen() const
{
    return impl->opened && impl->SocketIsOpen();
}

std::string UdpSocket::GetLocalIpAddress() const
{
    return impl->address;
}

std::uint16_t UdpSocket::GetPort() const
{
    return impl->port;
}

boost::asio::ip::udp::socket& UdpSocket::Socket() const
{
    return impl->socket;
}

boost::asio::io_context& UdpSocket::Service() const
{
    return impl->service;
}

boost::asio::ip::udp::endpoint& UdpSocket::Endpoint() const
{
    return impl->endpoint;
}

unsigned char* UdpSocket::RecBuf() const
{
    return impl->recBuf.data();
}

std::chrono::milliseconds UdpSocket::ReceiveTimeout() const
{
    std::lock_guard lock(impl->callbackMutex);
    return impl->receiveTimeout;
}

DatagramCallback UdpSocket::Callback() const
{
    std::lock_guard lock(impl->callbackMutex);
    return impl->pfnCallback;
}

UdpSocket::Impl& UdpSocket::Internals() const
{
    return *impl;
}

}  // namespace Orva::Ipc
