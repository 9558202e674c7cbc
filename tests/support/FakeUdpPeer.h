// A scripted UDP peer on loopback: records every datagram it receives and answers from a script,
// at once, late, or from a port of its own other than the one it was asked on.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace Orva::Ipc::TestSupport {

struct Datagram
{
    std::string text;
    boost::asio::ip::udp::endpoint source;
};

// One answer to a received datagram, sent to that datagram's source.
struct PeerReply
{
    std::string text;                    // may be empty: an empty datagram is sent
    std::chrono::milliseconds delay{0};  // how long after the request arrived it leaves
    bool fromOtherPort = false;          // sent from OtherEndpoint() instead of Endpoint()
};

// Binds a loopback address and receives on a thread of its own, which runs its own io_context and the
// script; the destructor joins it. All members are safe to call from any thread.
class FakeUdpPeer
{
public:
    // Answers a received datagram with any number of replies; runs on the peer's thread.
    using Script = std::function<std::vector<PeerReply>(Datagram const&)>;

    // Binds `address`:`port` (0: a port the system picks); its second socket binds the same
    // address. Throws when the port is taken.
    explicit FakeUdpPeer(std::uint16_t port = 0, std::string const& address = "127.0.0.1");
    ~FakeUdpPeer();

    FakeUdpPeer(FakeUdpPeer const&) = delete;
    FakeUdpPeer& operator=(FakeUdpPeer const&) = delete;

    boost::asio::ip::udp::endpoint Endpoint() const;       // where it receives
    boost::asio::ip::udp::endpoint OtherEndpoint() const;  // its second socket, for wrong sources

    // Replaces the script; the default answers nothing.
    void SetScript(Script script);

    std::vector<Datagram> Received() const;  // every datagram received, in arrival order
    // Blocks until `count` datagrams have been received or `limit` has passed.
    bool WaitForReceived(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

    // Sends `text` from Endpoint() once the peer's thread has done so (empty text: an empty
    // datagram). Throws what the send throws.
    void SendTo(std::string const& text, boost::asio::ip::udp::endpoint const& to);

    void Clear();  // forgets what was received

private:
    void Receive();
    void Answer(Datagram const& datagram);
    void Transmit(PeerReply const& reply, boost::asio::ip::udp::endpoint const& to,
                  boost::system::error_code& error);

    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    boost::asio::ip::udp::socket socket;
    boost::asio::ip::udp::socket otherSocket;
    boost::asio::ip::udp::endpoint endpoint;       // both fixed at construction, so that reading
    boost::asio::ip::udp::endpoint otherEndpoint;  // them never touches a socket in use
    // Used by the peer's thread only.
    std::array<char, 65536> buffer{};
    boost::asio::ip::udp::endpoint source;

    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    Script script;
    std::vector<Datagram> received;

    std::thread thread;
};

}  // namespace Orva::Ipc::TestSupport
