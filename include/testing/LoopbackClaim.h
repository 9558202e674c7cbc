// A loopback address of the test's own, so that tests running at the same time on one machine,
// and a real server there, never meet, without a private network namespace.
#pragma once

#include <cstdint>
#include <string>

#include "IpcProtocol.h"

namespace Orva::Ipc::Testing {

// Whether `address` is dotted IPv4 text in 127.0.0.0/8: the only addresses the kit's servers bind
// or forward to.
bool IsLoopbackAddress(std::string const& address);

// Holds `port` on an address in 127.0.0.0/8 where no other socket had it bound, so that no other
// process using the kit settles there while the claim is held. Candidates are derived from the
// process id, so the processes of a machine start far apart, and from the number of claims made
// in the process, so claims held at once in one process start apart too; a candidate where the
// port is taken is passed over. Never in 127.0.0.0/16, where the machine's own names
// live (127.0.0.1, 127.0.1.1, 127.0.0.53). Not copyable; one thread at a time.
class LoopbackClaim
{
public:
    // Throws std::runtime_error when `port` is taken on every address tried, as when a socket
    // bound to the wildcard address holds it on all of them.
    explicit LoopbackClaim(std::uint16_t port = Protocol::ServerPort);
    ~LoopbackClaim();

    LoopbackClaim(LoopbackClaim const&) = delete;
    LoopbackClaim& operator=(LoopbackClaim const&) = delete;

    std::string const& Address() const;  // dotted text, e.g. "127.83.20.117"
    std::uint16_t Port() const;          // the port held

    // Lets go of the port at once, so that the owner binds the same address and port itself
    // (a simulator's request socket) in the next moment. Idempotent; the address stays readable.
    void Release();

private:
    int descriptor = -1;
    std::string address;
    std::uint16_t port;
};

}  // namespace Orva::Ipc::Testing
