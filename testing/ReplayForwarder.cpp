// The record modes' forwarding: one socket and one deadline per request, on an io_context of its
// own.
#include "ReplayForwarder.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "testing/LoopbackClaim.h"

#include "CloseOnExec.h"

namespace Orva::Ipc::Testing {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t MaxDatagram = 65536;

// One request on its way: a socket of its own, so that a late reply to it can never be taken for
// the reply to another.
struct Call
{
    explicit Call(asio::io_context& io) : socket(io), timer(io) {}
    udp::socket socket;
    asio::steady_timer timer;
    std::string buffer = std::string(MaxDatagram, '\0');
    udp::endpoint source;
    Clock::time_point start = Clock::now();
    ReplayForwarder::Done done;
    bool finished = false;
};

}  // namespace

// Lock order: `mutex` only, never held while a callback runs. `calls` belongs to the thread.
class ReplayForwarder::Impl
{
public:
    Impl(std::string const& serverAddress, std::uint16_t serverPort, std::chrono::milliseconds wait)
        : server(asio::ip::make_address(serverAddress), serverPort), wait(wait),
          guard(io.get_executor())
    {
    }

    void Begin(udp::endpoint const& local, std::string const& datagram, Done done);
    void Receive(std::shared_ptr<Call> const& call);
    void Finish(std::shared_ptr<Call> const& call, std::optional<std::string> reply);

    udp::endpoint const server;
    std::chrono::milliseconds const wait;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::thread thread;
    std::atomic<bool> running{false};
    std::set<std::shared_ptr<Call>> calls;

    std::mutex mutex;
    std::size_t inFlight = 0;
};

void ReplayForwarder::Impl::Begin(udp::endpoint const& local, std::string const& datagram,
                                  Done done)
{
    if (!running) {
        // Posted just as Stop began: starting it now would keep the thread up for the wait.
        std::lock_guard lock(mutex);
        --inFlight;
        return;
    }
    auto call = std::make_shared<Call>(io);
    call->done = std::move(done);
    calls.insert(call);
    boost::system::error_code error;
    OpenCloseOnExec(call->socket, error);
    if (!error)
        call->socket.bind(local, error);
    if (!error)
        call->socket.send_to(asio::buffer(datagram), server, 0, error);
    if (error) {
        Finish(call, std::nullopt);
        return;
    }
    call->timer.expires_after(wait);
    call->timer.async_wait([this, call](boost::system::error_code const& timerError) {
        if (!timerError)
            Finish(call, std::nullopt);
    });
    Receive(call);
}

void ReplayForwarder::Impl::Receive(std::shared_ptr<Call> const& call)
{
    call->socket.async_receive_from(
        asio::buffer(call->buffer), call->source,
        [this, call](boost::system::error_code const& error, std::size_t bytes) {
            if (call->finished || error == asio::error::operation_aborted)
                return;
            // Only the forward server answers; anything else on the socket is not its reply.
            if (!error && call->source == server) {
                Finish(call, call->buffer.substr(0, bytes));
                return;
            }
            Receive(call);
        });
}

void ReplayForwarder::Impl::Finish(std::shared_ptr<Call> const& call,
                                   std::optional<std::string> reply)
{
    if (call->finished)
        return;
    call->finished = true;
    boost::system::error_code ignored;
    call->timer.cancel();
    call->socket.close(ignored);
    calls.erase(call);
    {
        std::lock_guard lock(mutex);
        --inFlight;
    }
    auto const took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - call->start);
    try {
        call->done(std::move(reply), took);
    } catch (...) {
        // A failing callback must not end the forwarder's thread.
    }
}

ReplayForwarder::ReplayForwarder(std::string const& serverAddress, std::uint16_t serverPort,
                                 std::chrono::milliseconds wait)
    : impl(std::make_unique<Impl>(serverAddress, serverPort, wait))
{
}

ReplayForwarder::~ReplayForwarder()
{
    Stop();
}

void ReplayForwarder::Start()
{
    Impl& self = *impl;
    self.running = true;
    self.thread = std::thread([&self] {
        try {
            self.io.run();
        } catch (...) {
            // The handlers catch what they call; should anything escape, forwarding ends quietly.
        }
    });
}

void ReplayForwarder::Stop()
{
    Impl& self = *impl;
    if (!self.running.exchange(false))
        return;
    asio::post(self.io, [&self] {
        // Cut, not answered: the callbacks do not run, so nothing half-waited is recorded.
        for (auto const& call : self.calls) {
            call->finished = true;
            boost::system::error_code ignored;
            call->timer.cancel();
            call->socket.close(ignored);
        }
        self.calls.clear();
        self.guard.reset();
    });
    if (self.thread.joinable())
        self.thread.join();
}

bool ReplayForwarder::Forward(std::string const& localAddress, std::string datagram, Done done)
{
    if (!impl->running || !IsLoopbackAddress(localAddress))
        return false;
    auto const address = asio::ip::make_address_v4(localAddress);
    {
        std::lock_guard lock(impl->mutex);
        if (impl->inFlight >= MaxInFlight)
            return false;
        ++impl->inFlight;
    }
    asio::post(impl->io, [self = impl.get(), local = udp::endpoint(address, 0),
                          datagram = std::move(datagram), done = std::move(done)]() mutable {
        self->Begin(local, datagram, std::move(done));
    });
    return true;
}

}  // namespace Orva::Ipc::Testing
