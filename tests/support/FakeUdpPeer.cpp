// Scripted UDP peer for integration tests.
#include "FakeUdpPeer.h"

#include <exception>
#include <future>
#include <memory>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

namespace Orva::Ipc::TestSupport {

namespace {

// Runs a receive loop on one background thread: each datagram is recorded, waiters are woken, and
// the script's replies go out at once or by timer. The mutex guards the script and the record,
// which test threads also touch. The sockets and receive buffer need no lock because, once the
// thread runs, only it uses them; SendTo hands its work over for that reason.
boost::asio::ip::udp::endpoint Loopback(std::string const& address, std::uint16_t port)
{
    return {boost::asio::ip::make_address_v4(address), port};
}

}  // namespace

FakeUdpPeer::FakeUdpPeer(std::uint16_t port, std::string const& address)
    : work(boost::asio::make_work_guard(context)), socket(context, Loopback(address, port)),
      otherSocket(context, Loopback(address, 0)), endpoint(socket.local_endpoint()),
      otherEndpoint(otherSocket.local_endpoint())
{
    // The first receive is queued before the thread starts, so no other thread can be using the
    // socket yet.
    Receive();
    thread = std::thread([this] { context.run(); });
}

FakeUdpPeer::~FakeUdpPeer()
{
    // Replies still waiting on their timers are dropped with the context.
    work.reset();
    // Stopping lets run() return despite the pending receive, but a script already running
    // finishes first, so one that blocks holds up the join.
    context.stop();
    thread.join();
}

boost::asio::ip::udp::endpoint FakeUdpPeer::Endpoint() const
{
    return endpoint;
}

boost::asio::ip::udp::endpoint FakeUdpPeer::OtherEndpoint() const
{
    return otherEndpoint;
}

void FakeUdpPeer::SetScript(Script next)
{
    std::lock_guard lock(mutex);
    // After the swap the old script is destroyed with the parameter, once the lock is released. An
    // answer in progress keeps using its own copy.
    std::swap(script, next);
}

std::vector<Datagram> FakeUdpPeer::Received() const
{
    std::lock_guard lock(mutex);
    return received;
}

bool FakeUdpPeer::WaitForReceived(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(mutex);
    // The count covers everything since construction or the last Clear, so datagrams already
    // recorded satisfy it at once.
    return arrived.wait_for(lock, limit, [&] { return received.size() >= count; });
}

void FakeUdpPeer::SendTo(std::string const& text, boost::asio::ip::udp::endpoint const& to)
{
    // The socket belongs to the peer's thread; the send runs there and the caller waits for it.
    std::promise<void> done;
    auto sent = done.get_future();
    // Capturing locals by reference is sound only because the caller blocks below until the
    // handler is done. On the peer's own thread, as from a script, dispatch runs the handler
    // inline, so that wait cannot deadlock.
    boost::asio::dispatch(context, [&] {
        boost::system::error_code error;
        Transmit(PeerReply{text}, to, error);
        if (error)
            done.set_exception(std::make_exception_ptr(boost::system::system_error(error)));
        else
            done.set_value();
    });
    sent.get();
}

void FakeUdpPeer::Clear()
{
    std::lock_guard lock(mutex);
    received.clear();
}

void FakeUdpPeer::Receive()
{
    socket.async_receive_from(boost::asio::buffer(buffer), source,
                              [this](boost::system::error_code const& error, std::size_t bytes) {
                                  if (error == boost::asio::error::operation_aborted)
                                      return;
                                  if (!error) {
                                      // Text and source are copied because the next receive
                                      // overwrites both members.
                                      Datagram datagram{std::string(buffer.data(), bytes), source};
                                      {
                                          std::lock_guard lock(mutex);
                                          received.push_back(datagram);
                                      }
                                      arrived.notify_all();
                                      // Recording comes before answering, so a test that has a
                                      // reply in hand also finds its request in Received().
                                      Answer(datagram);
                                  }
                                  // Rearming last means scripts handle one datagram at a time;
                                  // after other errors the loop carries on.
                                  Receive();
                              });
}

void FakeUdpPeer::Answer(Datagram const& datagram)
{
    Script current;
    {
        std::lock_guard lock(mutex);
        // The script runs on a copy without the lock, so it may itself call SetScript or Received.
        current = script;
    }
    if (!current)
        return;
    // A scripted reply that cannot be sent is simply not sent: the test that expects it fails on
    // what it does not receive.
    boost::system::error_code ignored;
    for (auto& reply : current(datagram)) {
        if (reply.delay <= std::chrono::milliseconds::zero()) {
            Transmit(reply, datagram.source, ignored);
            continue;
        }
        // The handler holds the timer, since destroying it would cancel the wait. Each reply has
        // its own timer: delays of 50 and 20 ms leave in the order 20, 50.
        auto timer = std::make_shared<boost::asio::steady_timer>(context, reply.delay);
        timer->async_wait([this, timer, reply = std::move(reply),
                           to = datagram.source](boost::system::error_code const& error) {
            boost::system::error_code ignoredToo;
            if (!error)
                Transmit(reply, to, ignoredToo);
        });
    }
}

void FakeUdpPeer::Transmit(PeerReply const& reply, boost::asio::ip::udp::endpoint const& to,
                           boost::system::error_code& error)
{
    auto& from = reply.fromOtherPort ? otherSocket : socket;
    from.send_to(boost::asio::buffer(reply.text), to, 0, error);
}

}  // namespace Orva::Ipc::TestSupport
