// A private network namespace for an application's integration tests.
#include "testing/IsolatedNetwork.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Orva::Ipc::Testing {

namespace {

bool BringLoopbackUp(std::string& why)
{
    int const control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) {
        why = std::string("socket: ") + std::generic_category().message(errno);
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(control, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags |= IFF_UP | IFF_RUNNING;
        up = ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
    }
    if (!up)
        why = std::string("bringing up lo: ") + std::generic_category().message(errno);

    // Multicast joins on the default interface need a route for the group range; the private
    // loopback is the only interface, so it carries them. Without it only multicast tests skip.
    if (up) {
        rtentry route{};
        auto* destination = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
        destination->sin_family = AF_INET;
        destination->sin_addr.s_addr = htonl(0xE0000000);  // 224.0.0.0
        auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
        mask->sin_family = AF_INET;
        mask->sin_addr.s_addr = htonl(0xF0000000);  // /4
        char device[] = "lo";
        route.rt_dev = device;
        route.rt_flags = RTF_UP;
        ::ioctl(control, SIOCADDRT, &route);
    }
    ::close(control);
    return up;
}

}  // namespace

bool EnterIsolatedNetwork(std::string& why)
{
    // As root a network namespace alone will do; otherwise an unprivileged user namespace grants
    // the right to create one.
    if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        why = std::string("unshare: ") + std::generic_category().message(errno);
        return false;
    }
    if (!BringLoopbackUp(why))
        return false;
    return true;
}

}  // namespace Orva::Ipc::Testing
