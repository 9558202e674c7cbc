// Where a client sends its requests and receives its events, settled once at construction from
// the application's options and, for tests, the environment.
#pragma once

#include <cstdint>
#include <string>

#include "IpcClientOptions.h"

namespace Orva::Ipc {

struct ClientAddresses
{
    std::string serverAddress{Protocol::ServerAddress};
    std::uint16_t serverPort = Protocol::ServerPort;
    std::string listenAddress{Protocol::ServerAddress};
    // Whether the addresses came from ORVA_IPC_SERVER, so that a failing register can say so.
    bool fromEnvironment = false;
};

// The addresses of a client with `options`. `environment` is the value of ORVA_IPC_SERVER, or
// null when it is unset (an empty value counts as unset); it counts only when the options set no address. Throws
// std::invalid_argument for an address outside 127.0.0.0/8, a port of 0 or an unreadable
// environment value.
ClientAddresses ResolveClientAddresses(IpcClientOptions const& options, char const* environment);

}  // namespace Orva::Ipc
