// Sends events to a client's listener port in bulk from a socket of its own and collects the
// client's answers in arrival order, for tests that flood a client with events.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace Orva::Ipc::TestSupport {

// Binds 127.0.0.1 on a port the system picks, with a receive buffer large enough for every answer
// to a window of events. Not thread-safe: one test thread drives it.
class EventFlooder
{
public:
    // Floods 127.0.0.1:`port`. `receiveBuffer` is asked of the kernel (raised past the system's
    // limit where this process may do so).
    explicit EventFlooder(std::uint16_t port, int receiveBuffer = 4 << 20);

    EventFlooder(EventFlooder const&) = delete;
    EventFlooder& operator=(EventFlooder const&) = delete;

    // Sends one datagram as it is (an empty text sends an empty datagram). Throws on a failing send.
    void Send(std::string const& datagram);

    // Reads answers until `count` have been collected in all, or `limit` has passed; true when
    // `count` were reached.
    bool Collect(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Reads the answers already queued, without waiting; returns how many it read.
    std::size_t Drain();

    std::vector<std::string> const& Answers() const { return answers; }
    boost::asio::ip::udp::endpoint Endpoint() const { return endpoint; }
    int ReceiveBuffer() const;  // the size the kernel granted

private:
    boost::asio::io_context context;
    boost::asio::ip::udp::socket socket;
    boost::asio::ip::udp::endpoint endpoint;
    boost::asio::ip::udp::endpoint destination;
    std::vector<std::string> answers;
};

}  // namespace Orva::Ipc::TestSupport
