// The record modes' way to the device: each request goes to the forward server from a socket of
// its own, and its reply, or none within the wait, comes back through a callback.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Orva::Ipc::Testing {

// Runs one thread of its own between Start and Stop, so that a slow forward server holds up
// neither the simulator's I/O thread nor other clients. Start and Stop belong to the owner's
// thread; Forward may be called from any thread.
class ReplayForwarder
{
public:
    // At most this many requests wait for their replies at once.
    static constexpr std::size_t MaxInFlight = 256;

    // Sends to `serverAddress`:`serverPort`, in 127.0.0.0/8.
    ReplayForwarder(std::string const& serverAddress, std::uint16_t serverPort,
                    std::chrono::milliseconds wait);
    ~ReplayForwarder();

    ReplayForwarder(ReplayForwarder const&) = delete;
    ReplayForwarder& operator=(ReplayForwarder const&) = delete;

    void Start();
    // Cuts what is still waiting (its callbacks do not run) and joins the thread. Idempotent.
    void Stop();

    // Sends `datagram` from `localAddress` (a loopback address, port 0: where the replay serves,
    // so that the server sends a registered client's events where the client listens). The
    // forward server's reply, or nullopt when none came from it within the
    // wait, goes to `done` on the forwarder's thread with the time it took. False, without
    // sending, when MaxInFlight are waiting or the forwarder is not running.
    using Done =
        std::function<void(std::optional<std::string> reply, std::chrono::milliseconds took)>;
    bool Forward(std::string const& localAddress, std::string datagram, Done done);

    class Impl;

private:
    std::unique_ptr<Impl> impl;
};

}  // namespace Orva::Ipc::Testing
