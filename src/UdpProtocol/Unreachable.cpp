// The "port unreachable" reports of a request socket, turned on and read.
#include "UdpProtocol/Unreachable.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <boost/asio/error.hpp>

namespace Orva::Ipc {

namespace {

// A refused request moves to a fresh port, so a socket collects one report at most; the bound only
// keeps a socket that another process floods with reports from holding this thread.
constexpr int MostReportsTaken = 8;

}  // namespace

void Unreachable::Report(boost::asio::ip::udp::socket& socket) noexcept
{
    int const on = 1;
    static_cast<void>(::setsockopt(socket.native_handle(), IPPROTO_IP, IP_RECVERR, &on, sizeof on));
}

bool Unreachable::NothingListens(boost::asio::ip::udp::socket& socket,
                                 boost::system::error_code const& error)
{
    if (error != boost::asio::error::connection_refused)
        return false;
    if (!socket.is_open())
        return true;
    for (int taken = 0; taken < MostReportsTaken; ++taken) {
        unsigned char data = 0;
        iovec part{&data, sizeof data};
        alignas(cmsghdr) unsigned char control[256] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (::recvmsg(socket.native_handle(), &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0 &&
            errno != EINTR)
            break;
    }
    return true;
}

}  // namespace Orva::Ipc
