// The reply rules of every request socket: what counts as a reply, the records of what does not,
// and the ways a socket leaves the port on which an earlier request's answer may still arrive.
#include "UdpProtocol/ReplyRules.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <fmt/format.h>

#include "UdpProtocol/RecordLimiter.h"
#include "UdpSocketImpl.h"

namespace Orva::Ipc {

namespace {

RetiredPorts processPorts;

// Whether the end of a window `until` lies ahead of `now`, by at most `longest`: later ends lie
// nowhere, so an end that has passed long ago does not come round again as ahead.
bool Ahead(std::uint32_t until, std::uint32_t now, std::chrono::milliseconds longest)
{
    std::uint32_t const ahead = until - now;
    return until != 0 && ahead != 0 && ahead <= static_cast<std::uint32_t>(longest.count());
}

}  // namespace

std::uint16_t ReplyRules::SentTo(msghdr& message)
{
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_ORIGDSTADDR &&
            header->cmsg_len >= CMSG_LEN(sizeof(sockaddr_in))) {
            sockaddr_in address{};
            std::memcpy(&address, CMSG_DATA(header), sizeof address);
            return ntohs(address.sin_port);
        }
    }
    return 0;
}

std::uint32_t RetiredPorts::SteadyTick()
{
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

void RetiredPorts::Retire(std::uint16_t port, std::chrono::milliseconds window,
                          std::chrono::milliseconds longest)
{
    if (port == 0 || window <= std::chrono::milliseconds::zero())
        return;
    std::uint32_t const now = Now();
    auto const length = std::min(window, longest);
    std::uint32_t end = now + static_cast<std::uint32_t>(length.count());
    if (end == 0)
        end = 1;  // 0 means never retired
    auto& entry = until[port];
    std::uint32_t held = entry.load(std::memory_order_relaxed);
    // Only ever lengthened: two sockets may retire the same port with different windows. Both
    // ends then lie within `longest` ahead, so their difference tells which is later.
    while ((!Ahead(held, now, longest) || static_cast<std::int32_t>(end - held) > 0) &&
           !entry.compare_exchange_weak(held, end, std::memory_order_release,
                                        std::memory_order_relaxed)) {
    }
}

bool RetiredPorts::Retired(std::uint16_t port, std::chrono::milliseconds longest)
{
    auto& entry = until[port];
    std::uint32_t held = entry.load(std::memory_order_acquire);
    if (held == 0)
        return false;
    if (Ahead(held, Now(), longest))
        return true;
    // Passed: cleared, unless retired again meanwhile.
    entry.compare_exchange_strong(held, 0, std::memory_order_relaxed);
    return false;
}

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
    processPorts.Retire(port, window, LongestQuarantine);
}

bool ReplyRules::Retired(std::uint16_t port)
{
    return processPorts.Retired(port, LongestQuarantine);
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

ReplyRules::Step ReplyRules::Decide(Facts const& facts)
{
    auto const verdict = Judge(facts.error, facts.bytes, facts.source, facts.sentTo,
                               facts.destination, facts.port, facts.anySource);
    // Read after its wait has ended, a datagram is nobody's; no record either, as for one
    // dropped unread with its socket.
    if (!facts.waitOpen)
        return {verdict, verdict == Verdict::Failed ? Action::Nothing : Action::WaitOn, false};
    switch (verdict) {
    case Verdict::Reply: return {verdict, Action::Deliver, false};
    case Verdict::Cut: return {verdict, Action::Fail, true};
    // An empty datagram answers nothing, but it is the server's: recorded, so that a wait that
    // ends without its reply is not taken for a server that does not run.
    case Verdict::Stray:
    case Verdict::Empty: return {verdict, Action::WaitOn, true};
    case Verdict::Stale: return {verdict, Action::WaitOn, false};
    case Verdict::Failed: break;
    }
    // A cancelled receive ends here too; after another error the wait runs into its deadline.
    return {verdict, Action::Nothing, false};
}

void ReplyRules::ReadDatagram(boost::asio::ip::udp::socket& socket, unsigned char* buffer,
                              std::size_t size, Facts& facts)
{
    iovec part{buffer, size};
    sockaddr_storage from{};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(sockaddr_in))] = {};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t length = 0;
    // MSG_TRUNC: the real length, so that a longer datagram shows as cut.
    while ((length = ::recvmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_TRUNC)) < 0) {
        if (errno != EINTR) {
            facts.error.assign(errno, boost::system::system_category());
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                facts.error = boost::asio::error::would_block;
            return;
        }
    }
    facts.error = {};
    facts.bytes = static_cast<std::size_t>(length);
    if (message.msg_namelen <= facts.source.capacity()) {
        std::memcpy(facts.source.data(), &from, message.msg_namelen);
        facts.source.resize(message.msg_namelen);
    }
    facts.sentTo = SentTo(message);
}

bool ReplyRules::ReportDestinations(boost::asio::ip::udp::socket& socket)
{
    boost::system::error_code error;
    auto const local = socket.local_endpoint(error);
    if (error || !local.address().is_v4())
        return false;
    int const on = 1;
    return ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_RECVORIGDSTADDR, &on, sizeof on) ==
           0;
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
    // Each kind's record takes what it needs of the source's address {0} and port {1}, the
    // datagram's length {2} and the buffer's {3}, so that one call formats them all.
    struct Kind
    {
        Verdict verdict;
        char const* summary;
        char const* text;
    };
    static constexpr Kind kinds[] = {
        {Verdict::Stray, "Discarded replies from unexpected sources",
         "Discarded reply from unexpected source {0}:{1}."},
        {Verdict::Cut, "Discarded replies longer than the receive buffer",
         "Discarded reply of {2} bytes: longer than the {3}-byte receive buffer."},
        {Verdict::Empty, "Empty datagrams from the server",
         "An empty datagram from the server {0}:{1}, which counts as no reply."},
    };
    static auto const limiters = [] {
        std::array<std::shared_ptr<RecordLimiter>, std::size(kinds)> made;
        for (std::size_t i = 0; i < made.size(); ++i)
            made[i] = RecordLimiter::Create(RecordLimiter::SummaryRecord{
                "UdpProtocol", "HandleReceiveFrom", __LINE__, kinds[i].summary});
        return made;
    }();
    std::size_t kind = 0;
    while (kind < std::size(kinds) && kinds[kind].verdict != verdict)
        ++kind;
    if (kind == std::size(kinds) || !limiters[kind]->Admit(service))
        return;
    char const* const text = kinds[kind].text;
    // The constant by value: fmt takes its arguments by reference, which would make the public
    // class's member a symbol of the library.
    LogFailure("HandleReceiveFrom", __LINE__, [&] {
        return fmt::format(fmt::runtime(text), source.address().to_string(), source.port(), bytes,
                           std::size_t{UdpSocket::ReceiveBufferSize});
    });
}

boost::asio::ip::udp::socket ReplyRules::OpenFresh(boost::asio::io_context& service,
                                                   boost::asio::ip::address const& localAddress,
                                                   boost::system::error_code& error, bool* reported)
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
        if (!Retired(PortOf(fresh))) {
            bool const reports = ReportDestinations(fresh);
            if (reported != nullptr)
                *reported = reports;
            return fresh;
        }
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
    // in between.
    Retire(port, window);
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
