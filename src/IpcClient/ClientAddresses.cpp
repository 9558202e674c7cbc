// Reading and checking a client's addresses: loopback only, so that no option and no environment
// can send the client's traffic off the device.
#include "IpcClient/ClientAddresses.h"

#include <charconv>
#include <stdexcept>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>

namespace Orva::Ipc {

namespace {

// True for dotted IPv4 text within 127.0.0.0/8. Shorthand forms such as "127.1" do not parse,
// so an address always reads the same way to the reader of a log as to the socket.
bool IsLoopbackText(std::string_view text)
{
    boost::system::error_code error;
    auto const address = boost::asio::ip::make_address_v4(std::string(text), error);
    return !error && address.to_bytes()[0] == 127;
}

std::string CheckedAddress(std::string const& text, char const* what)
{
    if (!IsLoopbackText(text))
        throw std::invalid_argument(fmt::format(
            "IpcClient: the {} '{}' is not an IPv4 address in 127.0.0.0/8", what, text));
    return text;
}

}  // namespace

IpcServerAddress ParseServerAddress(std::string_view text)
{
    auto refuse = [text]() -> IpcServerAddress {
        throw std::invalid_argument(fmt::format("'{}' is not ADDRESS[:PORT] with an IPv4 address "
                                                "in 127.0.0.0/8 and a port from 1 to 65535",
                                                text));
    };
    IpcServerAddress server;
    auto const colon = text.find(':');
    std::string_view const address = text.substr(0, colon);
    if (!IsLoopbackText(address))
        return refuse();
    server.address = std::string(address);
    if (colon != std::string_view::npos) {
        std::string_view const port = text.substr(colon + 1);
        unsigned value = 0;
        auto const [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        // from_chars takes no sign and no blank, so only plain digits get this far.
        if (port.empty() || error != std::errc() || end != port.data() + port.size() ||
            value == 0 || value > 65535)
            return refuse();
        server.port = static_cast<std::uint16_t>(value);
    }
    return server;
}

ClientAddresses ResolveClientAddresses(IpcClientOptions const& options, char const* environment)
{
    ClientAddresses addresses;
    bool const setByApplication = options.serverAddress || options.serverPort ||
                                  options.listenAddress;
    if (!setByApplication && environment != nullptr && *environment != '\0') {
        IpcServerAddress server;
        try {
            server = ParseServerAddress(environment);
        } catch (std::invalid_argument const& error) {
            throw std::invalid_argument(
                fmt::format("IpcClient: {}: {}", ServerEnvironmentVariable, error.what()));
        }
        addresses.serverAddress = server.address;
        addresses.serverPort = server.port;
        addresses.listenAddress = server.address;
        addresses.fromEnvironment = true;
        return addresses;
    }

    if (options.serverAddress)
        addresses.serverAddress = CheckedAddress(*options.serverAddress, "server address");
    if (options.serverPort) {
        if (*options.serverPort == 0)
            throw std::invalid_argument("IpcClient: the server port must not be 0");
        addresses.serverPort = *options.serverPort;
    }
    addresses.listenAddress = options.listenAddress
                                  ? CheckedAddress(*options.listenAddress, "listen address")
                                  : addresses.serverAddress;
    return addresses;
}

}  // namespace Orva::Ipc
