// Picking a loopback address of the test's own by binding the port on it.
#include "testing/LoopbackClaim.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Orva::Ipc::Testing {

namespace {

constexpr int Attempts = 256;

std::atomic<std::uint32_t> claimsMade{0};

// A well-mixed 32-bit value, so that neighbouring process ids land on distant addresses.
std::uint32_t Mix(std::uint64_t value)
{
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdULL;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ULL;
    value ^= value >> 33;
    return static_cast<std::uint32_t>(value);
}

// 127.a.b.c with a from 1 to 254, c from 1 to 254: outside 127.0.0.0/16 and never an address
// that ends in 0 or 255, which some tools read as a network or broadcast address.
in_addr Candidate(std::uint32_t value)
{
    std::uint32_t const a = 1 + value % 254;
    std::uint32_t const b = (value / 254) % 256;
    std::uint32_t const c = 1 + (value / (254 * 256)) % 254;
    in_addr address{};
    address.s_addr = htonl((127u << 24) | (a << 16) | (b << 8) | c);
    return address;
}

}  // namespace

LoopbackClaim::LoopbackClaim(std::uint16_t port) : port(port)
{
    std::uint64_t const process = static_cast<std::uint64_t>(::getpid());
    std::uint32_t const claim = claimsMade.fetch_add(1);
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw std::system_error(errno, std::generic_category(), "socket");
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        local.sin_addr = Candidate(Mix((process << 32) | (claim * Attempts + attempt)));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
            descriptor = fd;
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
            address = text;
            return;
        }
        int const error = errno;
        ::close(fd);
        if (error != EADDRINUSE)
            throw std::system_error(error, std::generic_category(), "bind");
    }
    throw std::runtime_error("no loopback address with port " + std::to_string(port) +
                             " free among " + std::to_string(Attempts) +
                             " tried; is something bound to 0.0.0.0:" + std::to_string(port) + "?");
}

LoopbackClaim::~LoopbackClaim()
{
    Release();
}

std::string const& LoopbackClaim::Address() const
{
    return address;
}

std::uint16_t LoopbackClaim::Port() const
{
    return port;
}

void LoopbackClaim::Release()
{
    if (descriptor >= 0) {
        ::close(descriptor);
        descriptor = -1;
    }
}

bool IsLoopbackAddress(std::string const& address)
{
    in_addr parsed{};
    return ::inet_pton(AF_INET, address.c_str(), &parsed) == 1 &&
           (ntohl(parsed.s_addr) >> 24) == 127;
}

}  // namespace Orva::Ipc::Testing
