// The broadcast and multicast options that the sender's Open and the listener's Start apply.
#pragma once

#include <string>

#include <boost/asio/ip/udp.hpp>

namespace Orva::Ipc {

// With a group or broadcast: address reuse. With broadcast: SO_BROADCAST. With a group: joins it
// on the default interface, then sets the multicast hop limit when `multicastHops` > 0. Throws
// boost::system::system_error when the system refuses an option or the group text does not
// parse, and std::out_of_range when `multicastHops` exceeds 255 (the hop limit is then left as it
// was). The caller holds the socket lock.
void ApplySocketOptions(boost::asio::ip::udp::socket& socket, std::string const& multicastGroup,
                        int multicastHops, bool broadcast);

}  // namespace Orva::Ipc
