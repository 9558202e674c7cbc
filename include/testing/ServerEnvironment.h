// What the kit's fixtures share: ORVA_IPC_SERVER pointed at the fixture's server for the fixture's
// life, and the options of a client that talks to it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "IpcClientOptions.h"

namespace Orva::Ipc::Testing {

// Points ORVA_IPC_SERVER at a server while it exists and puts the previous value back after, so
// that a client the application's own code constructs with IpcClient(id, pid), and every program a
// test starts, goes there. Changes the environment only in its constructor, PointAt and
// destructor: a fixture calls them on the test's thread. Not copyable.
class ServerEnvironment
{
public:
    // Keeps the value it finds and points the variable at `address`:`port`.
    ServerEnvironment(std::string const& address, std::uint16_t port)
    {
        if (char const* previous = std::getenv(ServerEnvironmentVariable))
            saved = previous;
        PointAt(address, port);
    }

    // Puts the value found at construction back, or unsets the variable if there was none.
    ~ServerEnvironment()
    {
        if (saved)
            ::setenv(ServerEnvironmentVariable, saved->c_str(), 1);
        else
            ::unsetenv(ServerEnvironmentVariable);
    }

    ServerEnvironment(ServerEnvironment const&) = delete;
    ServerEnvironment& operator=(ServerEnvironment const&) = delete;

    // From now on ORVA_IPC_SERVER is "ADDRESS:PORT".
    void PointAt(std::string const& address, std::uint16_t port)
    {
        ::setenv(ServerEnvironmentVariable, (address + ":" + std::to_string(port)).c_str(), 1);
    }

private:
    std::optional<std::string> saved;
};

// Options for a client of the server at `address` and `port`, with the client's listener on the
// same address, so that the server's events reach it there. They fail fast without a server
// (IpcClientOptions::failFastWithoutServer): a test whose server is not up fails at once, with a
// record that says so, instead of after the reply wait. A test of how an application waits for a
// server that comes up later sets it back to false.
inline IpcClientOptions ClientOptionsFor(std::string const& address, std::uint16_t port)
{
    IpcClientOptions options;
    options.serverAddress = address;
    options.serverPort = port;
    options.listenAddress = address;
    options.failFastWithoutServer = true;
    return options;
}

}  // namespace Orva::Ipc::Testing
