// The kit's sockets are opened close-on-exec from the start, as the library opens its own: a child
// that a test or the application starts must not keep the kit's ports after it has stopped.
#pragma once

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace Orva::Ipc::Testing {

// Opens `socket` as an IPv4 UDP socket, close-on-exec; `error` says why the system refused.
inline void OpenCloseOnExec(boost::asio::ip::udp::socket& socket, boost::system::error_code& error)
{
    int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error.assign(errno, boost::system::system_category());
        return;
    }
    socket.assign(boost::asio::ip::udp::v4(), fd, error);
    if (error)
        ::close(fd);
}

}  // namespace Orva::Ipc::Testing
