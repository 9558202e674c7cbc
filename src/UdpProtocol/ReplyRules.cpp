// The reply rules of every request socket: what counts as a reply, the records of what does not,
// and the ways a socket leaves the port on which an earlier request's answer may still arrive.
#include "UdpProtocol/ReplyRules.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "UdpProtocol/RecordLimiter.h"
#include "UdpSocketImpl.h"

namespace Orva::Ipc {

namespace {

// Milliseconds on the monotonic clock, in 32 bits: the record's own clock. It wraps after 49 days;
// every comparison is of differences, and a window is far shorter than half of that.
std::uint32_t NowTick()
{
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Until when each port is retired, by port number; 0 for never. Static storage, zero from the
// start, so only the pages of the ports in use are ever touched: 256 KB at most, of which the
// system's usual range of ephemeral ports covers less than half.
std::atomic<std::uint32_t> retiredUntil[65536];

bool After(std::uint32_t tick, std::uint32_t now)
{
    return static_cast<std::int32_t>(tick - now) > 0;
}

}  // namespace

std::uint16_t ReplyRules::PortOf(boost::asio::ip::udp::socket const& socket)
{
    boost::system::error_code error;
    auto const local = socket.local_endpoint(error);
    return error ? 0 : local.port();
}

std::chrono::milliseconds ReplyRules::QuarantineFor(std::chrono::milliseconds wait)
{
    return std::clamp(wait, ShortestQuarantine, LongestQuarantine);
}

void ReplyRules::Retire(std::uint16_t port, std::chrono::milliseconds window)
{
    if (port == 0 || window <= std::chrono::milliseconds::zero())
        return;
    auto const length = std::min(window, LongestQuarantine);
    std::uint32_t until = NowTick() + static_cast<std::uint32_t>(length.count());
    if (until == 0)
        until = 1;  // 0 means never retired
    auto& entry = retiredUntil[port];
    std::uint32_t held = entry.load(std::memory_order_relaxed);
    // Only ever lengthened: two sockets may retire the same port with different windows.
    while ((held == 0 || After(until, held)) &&
           !entry.compare_exchange_weak(held, until, std::memory_order_release,
                                        std::memory_order_relaxed)) {
    }
}

bool ReplyRules::Retired(std::uint16_t port)
{
    std::uint32_t const until = retiredUntil[port].load(std::memory_order_acquire);
    return until != 0 && After(until, NowTick());
}

ReplyRules::Verdict ReplyRules::TakeAndJudge(boost::asio::ip::udp::socket& socket,
                                             boost::system::error_code const& error,
                                             std::size_t bytes,
                                             boost::asio::ip::udp::endpoint const& source,
                                             boost::asio::ip::udp::endpoint const& destination,
                                             std::uint16_t port, bool anySource)
{
    if (error && error != boost::asio::error::message_size)
        return Verdict::Failed;  // no datagram was read
    if (!socket.is_open())
        return Verdict::Gone;
    // One byte: the receive has read the bytes already, and any read removes the whole datagram.
    // Not none: an emulator may take an empty read for no read at all.
    unsigned char scratch = 0;
    iovec part{&scratch, sizeof scratch};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(sockaddr_in))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    while (::recvmsg(socket.native_handle(), &message, MSG_DONTWAIT) < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return Verdict::Gone;
        if (errno != EINTR)
            return Verdict::Failed;
    }
    std::uint16_t sentTo = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_ORIGDSTADDR &&
            header->cmsg_len >= CMSG_LEN(sizeof(sockaddr_in))) {
            sockaddr_in address{};
            std::memcpy(&address, CMSG_DATA(header), sizeof address);
            sentTo = ntohs(address.sin_port);
        }
    }
    return Judge(error, bytes, source, sentTo, destination, port, anySource);
}

ReplyRules::Verdict ReplyRules::Judge(boost::system::error_code const& error, std::size_t bytes,
                                      boost::asio::ip::udp::endpoint const& source,
                                      std::uint16_t sentTo,
                                      boost::asio::ip::udp::endpoint const& destination,
                                      std::uint16_t port, bool anySource)
{
    // The message-too-long error still means that a datagram was read: a cut one.
    if (error && error != boost::asio::error::message_size)
        return Verdict::Failed;
    if (!anySource && source != destination)
        return Verdict::Stray;
    // From the right source, but to a port this socket has left since: a copy of the answer of
    // an earlier request that had already been matched to the socket when it moved on, and
    // reached its queue only after the queue was emptied. It answers nothing asked from here.
    if (sentTo != 0 && port != 0 && sentTo != port)
        return Verdict::Stale;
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
                               boost::asio::ip::udp::endpoint const& source,
                               boost::asio::io_context* service)
{
    static auto const stray = RecordLimiter::Create([](std::string const& summary) {
        LogFailure("HandleReceiveFrom", __LINE__,
                   "Discarded replies from unexpected sources: " + summary + ".");
    });
    static auto const cut = RecordLimiter::Create([](std::string const& summary) {
        LogFailure("HandleReceiveFrom", __LINE__,
                   "Discarded replies longer than the receive buffer: " + summary + ".");
    });
    static auto const empty = RecordLimiter::Create([](std::string const& summary) {
        LogFailure("HandleReceiveFrom", __LINE__,
                   "Empty datagrams from the server: " + summary + ".");
    });
    if (verdict == Verdict::Stray && stray->Admit(service)) {
        LogFailure("HandleReceiveFrom", __LINE__, [&] {
            return "Discarded reply from unexpected source " + source.address().to_string() + ":" +
                   std::to_string(source.port()) + ".";
        });
    } else if (verdict == Verdict::Cut && cut->Admit(service)) {
        LogFailure("HandleReceiveFrom", __LINE__, [&] {
            return "Discarded reply of " + std::to_string(bytes) + " bytes: longer than the " +
                   std::to_string(UdpSocket::ReceiveBufferSize) + "-byte receive buffer.";
        });
    } else if (verdict == Verdict::Empty && empty->Admit(service)) {
        LogFailure("HandleReceiveFrom", __LINE__, [&] {
            return "An empty datagram from the server " + source.address().to_string() + ":" +
                   std::to_string(source.port()) + ", which counts as no reply.";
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
    // A port the system offers that this process retired lately stays bound here until a good
    // one has been found, so that the system offers another one next; they all close at the end.
    std::vector<boost::asio::ip::udp::socket> refused;
    for (int tries = 0; tries < FreshPortTries; ++tries) {
        boost::asio::ip::udp::socket fresh(service);
        OpenCloseOnExec(fresh, local.protocol(), error);
        if (!error)
            fresh.bind(local, error);
        if (error) {
            boost::system::error_code ignored;
            fresh.close(ignored);
            return fresh;
        }
        if (!Retired(PortOf(fresh)))
            return fresh;
        refused.push_back(std::move(fresh));
    }
    error = boost::asio::error::address_in_use;
    return boost::asio::ip::udp::socket(service);
}

void ReplyRules::RecordMoveFailure(std::string const& reason)
{
    LogFailure("Send", __LINE__, [&] { return "Could not move to a fresh port: " + reason + "."; });
}

bool ReplyRules::ChangePortInPlace(boost::asio::ip::udp::socket& socket,
                                   boost::asio::ip::address const& localAddress,
                                   std::uint16_t& port, std::chrono::milliseconds window)
{
    if (!socket.is_open() || port == 0 || !localAddress.is_v4())
        return false;
    // Dissolving the association of a socket whose port the system picked also gives the port
    // up; binding again picks another. Three cheap calls instead of a new descriptor, which
    // would cost a fresh socket, its registration with the reactor and the old one's close on
    // every answer. The receive queue stays and is emptied before the next request leaves; but a
    // copy that the system had matched to this socket before the change may reach the queue
    // only after that, so each datagram read from here on tells where it was sent.
    int const fd = socket.native_handle();
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    sockaddr_in address{};
    // Each try gives the port just bound up again and lets the system pick another; a port that
    // another request socket of this process left lately is passed by, as OpenFresh does.
    // Noted before the port is given up, so that no other socket of this process can take it
    // in between. A system that cannot tell where a datagram went (an emulator may not) gets a
    // fresh socket instead.
    Retire(port, window);
    int const on = 1;
    if (::setsockopt(fd, IPPROTO_IP, IP_RECVORIGDSTADDR, &on, sizeof on) != 0)
        return false;
    bool moved = false;
    for (int tries = 0; tries < FreshPortTries && !moved; ++tries) {
        address = sockaddr_in{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(localAddress.to_v4().to_uint());
        socklen_t length = sizeof address;
        if (::connect(fd, &unspecified, sizeof unspecified) != 0 ||
            ::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            address.sin_family != AF_INET || address.sin_port == 0)
            break;
        moved = ntohs(address.sin_port) != port && !Retired(ntohs(address.sin_port));
    }
    // The system may hand out the same port again, or only ones that other request sockets of
    // this process left lately: then a new socket, bound while this one still holds the port,
    // cannot get it.
    if (!moved)
        return false;
    port = ntohs(address.sin_port);
    return true;
}

}  // namespace Orva::Ipc
