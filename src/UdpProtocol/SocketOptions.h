// The broadcast and multicast options that the sender's Open and the listener's Start apply, and
// the application's own options on the sender's sockets.
#pragma once

#include <string>

#include <boost/asio/ip/udp.hpp>

#include "UdpProtocol.h"

namespace Orva::Ipc {

// With a group or broadcast: address reuse. With broadcast: SO_BROADCAST. With a group: joins it
// on the default interface, then sets the multicast hop limit when `multicastHops` > 0. Last the
// application's `setup`, when given, so that its choice of an option wins. Throws
// boost::system::system_error when the system refuses an option or the group text does not
// parse, std::out_of_range when `multicastHops` exceeds 255 (the hop limit and the setup are then
// left out), and whatever the setup throws. The caller holds the socket lock, or owns a socket
// that no other thread can reach yet.
void ApplySocketOptions(boost::asio::ip::udp::socket& socket, std::string const& multicastGroup,
                        int multicastHops, bool broadcast, SocketSetup const& setup = {});

}  // namespace Orva::Ipc
