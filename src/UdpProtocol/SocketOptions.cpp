// Broadcast and multicast options, and the application's own, shared by the sender and the
// listener.
#include "SocketOptions.h"

#include <stdexcept>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/socket_base.hpp>

namespace Orva::Ipc {

namespace {

void JoinGroup(boost::asio::ip::udp::socket& socket, std::string const& multicastGroup,
               int multicastHops)
{
    namespace ip = boost::asio::ip;

    // join_group picks IP_ADD_MEMBERSHIP or IPV6_JOIN_GROUP from the address; the default
    // interface is the one the routing table chooses for the group.
    socket.set_option(ip::multicast::join_group(ip::make_address(multicastGroup)));
    if (multicastHops > 0) {
        // Checked here rather than left to the option type, so that the refusal and its text do
        // not depend on the library version.
        if (multicastHops > 255)
            throw std::out_of_range("multicast hops value out of range");
        socket.set_option(ip::multicast::hops(multicastHops));
    }
}

}  // namespace

void ApplySocketOptions(boost::asio::ip::udp::socket& socket, std::string const& multicastGroup,
                        int multicastHops, bool broadcast, SocketSetup const& setup)
{
    bool const joinsGroup = !multicastGroup.empty();
    // Other members of the group, or other broadcast listeners, may share the port.
    if (joinsGroup || broadcast)
        socket.set_option(boost::asio::socket_base::reuse_address(true));
    if (broadcast)
        socket.set_option(boost::asio::socket_base::broadcast(true));
    if (joinsGroup)
        JoinGroup(socket, multicastGroup, multicastHops);
    if (setup)
        setup(socket);
}

}  // namespace Orva::Ipc
