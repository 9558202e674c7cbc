// How a request socket learns at once that nothing listens where its request went, for a client
// that asked to fail fast without a server.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "OrvaIpcExport.h"

namespace Orva::Ipc {

// On loopback a datagram to a port that nobody listens on comes back at once as an ICMP "port
// unreachable". A socket that is not connected, as every request socket is, never hears of it
// unless asked: with IP_RECVERR the system turns it into an error (ECONNREFUSED) of the socket's
// next receive, so a wait can end at once instead of at its deadline. A request socket sends only
// to its server, so the report is always about the server. Nothing else changes: a socket without
// the option reports nothing and waits as before.
class ORVA_IPC_LOCAL Unreachable
{
public:
    // Sets IP_RECVERR on `socket`. Should the system refuse it, the socket's requests wait for
    // their deadline, as without the option.
    static void Report(boost::asio::ip::udp::socket& socket) noexcept;

    // Whether a receive on `socket` that completed with `error` learned that nothing listens at
    // the destination. Takes the system's reports off the socket's error queue (a bounded number),
    // where they would otherwise hold memory of the socket's receive buffer. The caller guards
    // the socket.
    static bool NothingListens(boost::asio::ip::udp::socket& socket,
                               boost::system::error_code const& error);
};

}  // namespace Orva::Ipc
