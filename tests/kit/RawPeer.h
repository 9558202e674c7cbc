// A bare UDP socket on loopback for the kit's tests: sends what a test gives it and waits, bounded,
// for what comes back, without any of the library's rules in between.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "IpcProtocol.h"

namespace Orva::Ipc::TestSupport {

class RawPeer
{
public:
    // Binds `address`:`port` (0: a free port).
    explicit RawPeer(std::string const& address, std::uint16_t port = 0)
    {
        descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local = Endpoint(address, port);
        if (descriptor < 0 ||
            ::bind(descriptor, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            throw std::runtime_error("cannot bind " + address + ":" + std::to_string(port));
        socklen_t size = sizeof local;
        ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &size);
        boundPort = ntohs(local.sin_port);
    }
    ~RawPeer() { ::close(descriptor); }
    RawPeer(RawPeer const&) = delete;
    RawPeer& operator=(RawPeer const&) = delete;

    std::uint16_t Port() const { return boundPort; }

    void SendTo(std::string const& address, std::uint16_t port, std::string const& bytes) const
    {
        sockaddr_in const to = Endpoint(address, port);
        ::sendto(descriptor, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr const*>(&to),
                 sizeof to);
    }

    // The next datagram, or nullopt when none came within `limit`; `from` gets its source port.
    std::optional<std::string> Receive(std::chrono::milliseconds limit,
                                       std::uint16_t* from = nullptr) const
    {
        pollfd poller{descriptor, POLLIN, 0};
        if (::poll(&poller, 1, static_cast<int>(limit.count())) != 1)
            return std::nullopt;
        std::string buffer(65536, '\0');
        sockaddr_in source{};
        socklen_t size = sizeof source;
        auto const bytes = ::recvfrom(descriptor, buffer.data(), buffer.size(), 0,
                                      reinterpret_cast<sockaddr*>(&source), &size);
        if (bytes < 0)
            return std::nullopt;
        if (from != nullptr)
            *from = ntohs(source.sin_port);
        buffer.resize(static_cast<std::size_t>(bytes));
        return buffer;
    }

    // Sends a request line behind the frame prefix and waits for its reply.
    std::optional<std::string> Ask(std::string const& address, std::uint16_t port,
                                   std::string const& line,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5)) const
    {
        SendTo(address, port, std::string(Protocol::RequestPrefix) + line);
        return Receive(limit);
    }

private:
    static sockaddr_in Endpoint(std::string const& address, std::uint16_t port)
    {
        sockaddr_in endpoint{};
        endpoint.sin_family = AF_INET;
        endpoint.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &endpoint.sin_addr);
        return endpoint;
    }

    int descriptor = -1;
    std::uint16_t boundPort = 0;
};

}  // namespace Orva::Ipc::TestSupport
