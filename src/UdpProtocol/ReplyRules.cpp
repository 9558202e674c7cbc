// The reply rules of every request socket: what counts as a reply, the records of what does not,
// and the ways a socket leaves the port on which an earlier request's answer may still arrive.
#include "UdpProtocol/ReplyRules.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "UdpSocketImpl.h"

namespace Orva::Ipc {

ReplyRules::Verdict ReplyRules::Judge(boost::system::error_code const& error, std::size_t bytes,
                                      boost::asio::ip::udp::endpoint const& source,
                                      boost::asio::ip::udp::endpoint const& destination,
                                      bool anySource)
{
    // The message-too-long error still means that a datagram was read: a cut one.
    if (error && error != boost::asio::error::message_size)
        return Verdict::Failed;
    if (!anySource && source != destination)
        return Verdict::Stray;
    // The receive reports a datagram's real length, so a longer one shows as more bytes than the
    // buffer holds; a datagram of exactly the buffer's size is whole. Reading values from part of
    // a reply would pass cut data as whole.
    if (bytes > UdpSocket::ReceiveBufferSize || error == boost::asio::error::message_size)
        return Verdict::Cut;
    if (bytes == 0)
        return Verdict::Empty;
    return Verdict::Reply;
}

bool ReplyRules::AnySourceAnswers(boost::asio::ip::address const& destination, bool broadcast)
{
    return broadcast || destination.is_multicast() ||
           (destination.is_v4() && destination.to_v4() == boost::asio::ip::address_v4::broadcast());
}

void ReplyRules::RecordRefused(Verdict verdict, std::size_t bytes,
                               boost::asio::ip::udp::endpoint const& source)
{
    if (verdict == Verdict::Stray) {
        LogFailure("HandleReceiveFrom", __LINE__, [&] {
            return "Discarded reply from unexpected source " + source.address().to_string() + ":" +
                   std::to_string(source.port()) + ".";
        });
    } else if (verdict == Verdict::Cut) {
        LogFailure("HandleReceiveFrom", __LINE__, [&] {
            return "Discarded reply of " + std::to_string(bytes) + " bytes: longer than the " +
                   std::to_string(UdpSocket::ReceiveBufferSize) + "-byte receive buffer.";
        });
    }
}

bool ReplyRules::DiscardQueued(boost::asio::ip::udp::socket& socket)
{
    // Far more than the duplicates and stray datagrams that a working server and its neighbours
    // leave between two requests; only a flood keeps the queue filled past it.
    constexpr int MaxDiscarded = 64;
    if (!socket.is_open())
        return true;
    // With no receive outstanding, nothing else reads the descriptor meanwhile. One byte is
    // enough: reading any part of a datagram removes all of it.
    unsigned char scratch = 0;
    for (int read = 0; read < MaxDiscarded; ++read) {
        auto const length = ::recvfrom(socket.native_handle(), &scratch, sizeof scratch,
                                       MSG_DONTWAIT, nullptr, nullptr);
        if (length < 0 && errno != EINTR)
            return true;  // EAGAIN: the queue is empty; any other error will show on the receive
    }
    return false;
}

boost::asio::ip::udp::socket ReplyRules::OpenFresh(boost::asio::io_context& service,
                                                   boost::asio::ip::address const& localAddress,
                                                   boost::system::error_code& error)
{
    boost::asio::ip::udp::endpoint const local(localAddress, 0);
    boost::asio::ip::udp::socket fresh(service);
    OpenCloseOnExec(fresh, local.protocol(), error);
    if (!error)
        fresh.bind(local, error);
    if (error) {
        boost::system::error_code ignored;
        fresh.close(ignored);
    }
    return fresh;
}

void ReplyRules::RecordMoveFailure(std::string const& reason)
{
    LogFailure("Send", __LINE__, [&] { return "Could not move to a fresh port: " + reason + "."; });
}

bool ReplyRules::ChangePortInPlace(boost::asio::ip::udp::socket& socket,
                                   boost::asio::ip::address const& localAddress,
                                   std::uint16_t& port)
{
    if (!socket.is_open() || port == 0 || !localAddress.is_v4())
        return false;
    // Dissolving the association of a socket whose port the system picked also gives the port
    // up; binding again picks another. Three cheap calls instead of a new descriptor, which
    // would cost a fresh socket, its registration with the reactor and the old one's close on
    // every answer. The receive queue stays and is emptied before the next request leaves.
    int const fd = socket.native_handle();
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(localAddress.to_v4().to_uint());
    socklen_t length = sizeof address;
    bool const moved =
        ::connect(fd, &unspecified, sizeof unspecified) == 0 &&
        ::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sin_family == AF_INET && address.sin_port != 0 && ntohs(address.sin_port) != port;
    // The system may hand out the same port again: then a new socket, bound while this one still
    // holds the port, cannot get it.
    if (!moved)
        return false;
    port = ntohs(address.sin_port);
    return true;
}

}  // namespace Orva::Ipc
