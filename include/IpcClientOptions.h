// The settings of one client, each with the default an IpcClient(clientId, processId) uses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "IpcAsync.h"
#include "IpcProtocol.h"
#include "OrvaIpcExport.h"

namespace Orva::Ipc {

// Passed by value to the IpcClient constructor; a default-constructed record gives exactly the
// client of IpcClient(clientId, processId).
//
// Where the client lives: it sends its requests to serverAddress:serverPort, from listenAddress on
// a port the system picks, and receives its events on listenAddress, port 1900 + clientId. The
// server sends events to the address a client's register came from, which is why both sockets
// share listenAddress. Every address must lie in 127.0.0.0/8 (IPv4 dotted text), so that traffic
// never leaves the device; the constructor refuses anything else with std::invalid_argument,
// before anything is bound.
//
// When none of the three is set, the constructor reads ORVA_IPC_SERVER once (see
// ServerEnvironmentVariable); when any of them is set, the environment is not looked at.
struct IpcClientOptions
{
    // How long each request waits for its reply, register and unregister included. Must be
    // positive.
    std::chrono::milliseconds replyWait = Protocol::DefaultReplyWait;

    // How many asynchronous requests of the client are in flight at once, each on a socket of its
    // own (the protocol ties a reply to its request only by the socket). The sockets are opened
    // as they are needed and closed by Stop. 1 to 64.
    std::size_t asyncPoolSize = 8;
    // How many asynchronous requests may wait, in order, for a socket of the pool; one beyond
    // completes at once with AsyncError::Busy. At most 4096.
    std::size_t asyncQueueLimit = 64;
    // Runs every completion callback of an asynchronous request, e.g. by posting it to the
    // application's own io_context; empty: the callbacks run on the client's I/O thread.
    AsyncExecutor asyncExecutor;

    // The server's address; unset: 127.0.0.1.
    std::optional<std::string> serverAddress;
    // The server's request port, 1 to 65535; unset: 1901.
    std::optional<std::uint16_t> serverPort;
    // The address the event listener binds and requests are sent from; unset: the server's
    // address, so that a client pointed at 127.0.0.5 lives there entirely.
    std::optional<std::string> listenAddress;

    // When nothing listens on the server's address and port, the system answers a request at once
    // with "port unreachable". Set, that ends the request's wait there and then, Start's register
    // included: false (or AsyncError::NoAnswer) with the record "Nothing listens on
    // ADDRESS:PORT (port unreachable)." before the usual ones. Unset, every request waits its full
    // reply wait, as a client must that may start before its server. Nothing is kept: the next
    // request goes out as usual, and reaches a server started meanwhile.
    bool failFastWithoutServer = false;
};

// For tests only: "ADDRESS[:PORT]" (see ParseServerAddress; empty counts as unset) moves every
// client of the process whose application set no address of its own to that server, with its
// listener on the same address, so that a test can point a client it does not construct itself
// at a simulator. Read once by each IpcClient constructor, and ignored in a program started with
// raised privileges (set-user-ID), whose environment its caller chose. A value that does not
// parse makes the constructor throw std::invalid_argument naming the variable. It never leads
// off the device, but a value left in a device's environment cuts its clients off from the
// device's server; a failed register then says in its record where the server came from.
inline constexpr char const* ServerEnvironmentVariable = "ORVA_IPC_SERVER";

// A server's place as "ADDRESS[:PORT]" names it.
struct IpcServerAddress
{
    std::string address;                        // dotted IPv4, in 127.0.0.0/8
    std::uint16_t port = Protocol::ServerPort;  // 1 to 65535
};

// Reads "ADDRESS[:PORT]": an IPv4 address in dotted decimal within 127.0.0.0/8 and an optional
// decimal port from 1 to 65535 (1901 when left out). The form of ORVA_IPC_SERVER and of the
// command line's --server. Throws std::invalid_argument, quoting the text, for anything else.
ORVA_IPC_API IpcServerAddress ParseServerAddress(std::string_view text);

}  // namespace Orva::Ipc
