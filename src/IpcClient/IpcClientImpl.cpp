// The client engine: construction, start and stop, the request channel and event dispatch.
#include "IpcClient/IpcClientImpl.h"

#include <exception>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <sys/socket.h>

namespace Orva::Ipc {

namespace {

// Reply words, built once so that answering an event allocates nothing.
std::string const ReplyOk(Wire::ReplyOk);
std::string const ReplyUnhandled(Wire::ReplyUnhandled);
std::string const ReplyError(Wire::ReplyError);

}  // namespace

std::uint32_t TakeSubscriptionId(std::uint32_t& nextHandlerId, HandlerTable const& handlers)
{
    std::uint32_t id = nextHandlerId;
    while (id == 0 || handlers.count(id) != 0)
        ++id;
    nextHandlerId = id + 1;
    return id;
}

QORSOCKADDR ToSockAddr(boost::asio::ip::udp::endpoint const& endpoint)
{
    QORSOCKADDR address;
    address.family = AF_INET;
    address.port = htons(endpoint.port());
    address.address = endpoint.address().to_v4().to_uint();
    return address;
}

thread_local IpcClient::Impl::RecordFrame const* IpcClient::Impl::innermostRecord = nullptr;

IpcClient::Impl::Impl(int clientId, int processId, std::chrono::milliseconds replyWait,
                      ClientAddresses addresses)
    : processId(processId), clientId(clientId), replyWait(replyWait),
      addresses(std::move(addresses)), workGuard(boost::asio::make_work_guard(ioContext)),
      // The server sends events to the address a register came from: requests leave from the
      // listener's address so that they find it there.
      sender(ioContext, this->addresses.serverAddress, this->addresses.serverPort,
             this->addresses.listenAddress),
      listener(ioContext, this->addresses.listenAddress, Wire::ListenerPort(clientId), false)
{
}

IpcClient::Impl::~Impl()
{
    try {
        Stop();
    } catch (...) {
        // Stop catches what the sockets throw; only a lock that cannot be taken is left, and a
        // destructor has nobody to tell.
    }
}

IpcClient::Impl::RequestLock::RequestLock(Impl& engine) : engine(engine)
{
    engine.requestMutex.lock();
    engine.requestOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

IpcClient::Impl::RequestLock::~RequestLock()
{
    engine.requestOwner.store(std::thread::id(), std::memory_order_relaxed);
    engine.requestMutex.unlock();
}

void IpcClient::Impl::RecordEscapedException() noexcept
{
    try {
        try {
            throw;
        } catch (std::exception const& error) {
            Record(QorLogLevelError, "Start", __LINE__, " Exception on the I/O thread: {}",
                   error.what());
        } catch (...) {
            Record(QorLogLevelError, "Start", __LINE__, " Unknown exception on the I/O thread.");
        }
    } catch (...) {
        // The record itself failed; the loop goes on regardless.
    }
}

bool IpcClient::Impl::RefusesRequest() const
{
    // Relaxed loads suffice: only the thread named by an id ever stores it, so a thread that
    // finds its own id there has stored it itself.
    auto const self = std::this_thread::get_id();
    if (self == ioThreadId.load(std::memory_order_relaxed) ||
        self == requestOwner.load(std::memory_order_relaxed))
        return true;
    int depth = 0;
    for (auto const* frame = innermostRecord; frame != nullptr; frame = frame->outer)
        if (frame->client == this && ++depth == 2)
            return true;
    return false;
}

bool IpcClient::Impl::Start()
{
    // The sockets close for good and the loop stops for good at Stop, and a failed Start leaves
    // its I/O thread running; a second Start could only leak or duplicate that thread.
    if (started.exchange(true)) {
        Record(QorLogLevelError, "Start", __LINE__,
               " Start refused: the client has been started before.");
        return false;
    }

    ioThread = std::thread([this] {
        ioThreadId.store(std::this_thread::get_id(), std::memory_order_relaxed);
        // An exception that escapes a completion ends run(); the loop goes on, since the sockets
        // and every waiting request depend on it.
        for (;;) {
            try {
                ioContext.run();
                break;
            } catch (...) {
                RecordEscapedException();
            }
        }
        ioThreadId.store(std::thread::id(), std::memory_order_relaxed);
    });

    auto onEvent = [this](std::string&& datagram, boost::asio::ip::udp::endpoint const& source) {
        ListenerReceiveCallback(std::move(datagram), source);
    };
    auto onCutEvent = [this](std::size_t length, boost::asio::ip::udp::endpoint const& source) {
        ListenerCutCallback(length, source);
    };
    if (!listener.Start(onEvent, std::chrono::milliseconds(0), onCutEvent)) {
        Record(QorLogLevelError, "Start", __LINE__, " Start listener failed.");
        return false;
    }

    auto onReply = [this](std::string&& reply, boost::asio::ip::udp::endpoint const&) {
        SenderReceiveCallback(std::move(reply));
    };
    if (!sender.Open(onReply, replyWait)) {
        Record(QorLogLevelError, "Start", __LINE__, " Open sender failed.");
        return false;
    }

    if (Send(Wire::RegisterLine(clientId), true)) {
        registered = true;
        return true;
    }
    Record(QorLogLevelError, "Start", __LINE__, " Send register command failed.");
    // A test setting left behind in a device's environment would cut the client off from the
    // device's server; the record says where the client went instead, and why.
    if (addresses.fromEnvironment)
        Record(QorLogLevelError, "Start", __LINE__,
               " The server {}:{} was taken from {}, which is meant for tests only.",
               addresses.serverAddress, addresses.serverPort, ServerEnvironmentVariable);
    return false;
}

bool IpcClient::Impl::Stop()
{
    // On the I/O thread Stop would join its own thread, and under this thread's own request lock
    // (a log sink called inside a request) it would wait for itself.
    auto const self = std::this_thread::get_id();
    if (self == ioThreadId.load(std::memory_order_relaxed) ||
        self == requestOwner.load(std::memory_order_relaxed))
        return false;

    std::lock_guard stopping(stopMutex);
    if (!listener.IsOpen()) {
        // Stopped before, or never got as far as the listener: there is nothing to unregister,
        // but a thread that a Start left running must still be brought down. Before any Start
        // the loop stays untouched, so that Stop changes nothing there and a later Start works.
        if (ioThread.joinable())
            StopEventLoop();
        return true;
    }

    bool stopped = false;
    {
        // Held from the unregister until the sockets are closed. A request of another thread that
        // got in between would go out after the unregister and then sit out its whole reply wait,
        // since nothing answers a closed socket; once they are closed, requests fail at once.
        RequestLock request(*this);
        if (registered) {
            try {
                std::string const line = Wire::UnregisterLine(clientId);
                if (!ExchangeLocked(line, true, [](std::string_view) {}))
                    Record(QorLogLevelError, "Stop", __LINE__,
                           " Send unregister command '{}'failed.", line);
            } catch (...) {
                // Memory, a lock or the log sink; the sockets must close all the same.
            }
        }
        stopped = StopSockets();
    }

    StopEventLoop();
    return stopped;
}

bool IpcClient::Impl::StopSockets()
{
    // Both close whatever the other did, and before anything is recorded: a socket left open
    // would keep its port, the listener's too, bound to a client that no longer serves it.
    bool listenerStopped = false;
    bool senderClosed = false;
    char const* listenerError = "";
    char const* senderError = "";
    try {
        listenerStopped = listener.Stop();
    } catch (...) {
        listenerError = " (the system's close failed)";
    }
    try {
        senderClosed = sender.Close();
    } catch (...) {
        senderError = " (the system's close failed)";
    }
    if (!listenerStopped)
        Record(QorLogLevelError, "Stop", __LINE__, " Stop listener failed.{}", listenerError);
    if (!senderClosed)
        Record(QorLogLevelError, "Stop", __LINE__, " Close sender failed.{}", senderError);
    if (!listenerStopped || !senderClosed)
        return false;
    registered = false;
    return true;
}

void IpcClient::Impl::StopEventLoop()
{
    // Releasing the guard and stopping the loop makes the I/O thread's run return.
    workGuard.reset();
    ioContext.stop();
    if (ioThread.joinable())
        ioThread.join();
}

bool IpcClient::Impl::Send(std::string const& line, bool waitForReply)
{
    return Exchange(line, waitForReply, [](std::string_view) {});
}

void IpcClient::Impl::SenderReceiveCallback(std::string&& reply)
{
    try {
        std::unique_lock writing(responseMutex);
        response = std::move(reply);
    } catch (std::exception const& error) {
        Record(QorLogLevelError, "SenderReceiveCallback", __LINE__,
               " STL exception has occurred: {}", error.what());
    }
}

std::uint32_t IpcClient::Impl::Subscribe(EventHandler const& handler)
{
    std::lock_guard lock(handlerMutex);
    if (!handler.callback)
        return 0;
    std::uint32_t const id = TakeSubscriptionId(nextHandlerId, handlers);
    handlers.emplace(id, handler);
    return id;
}

void IpcClient::Impl::Unsubscribe(std::uint32_t id)
{
    std::lock_guard lock(handlerMutex);
    handlers.erase(id);
}

void IpcClient::Impl::ListenerReceiveCallback(std::string&& datagram,
                                              boost::asio::ip::udp::endpoint const& endpoint)
{
    try {
        IpcEventData event(datagram, ToSockAddr(endpoint));
        if (!event.valid) {
            listener.Send(ReplyError, endpoint);
            return;
        }

        // Held across the handlers and the reply, so that once Unsubscribe returns its handler is
        // neither running nor called again.
        std::lock_guard lock(handlerMutex);
        for (auto& [id, handler] : handlers) {
            if (!handler.callback || (!handler.name.empty() && handler.name != event.name))
                continue;
            handler.callback(event);
            if (event.handled)
                break;
        }
        listener.Send(event.handled ? ReplyOk : ReplyUnhandled, endpoint);
    } catch (std::exception const& error) {
        Record(QorLogLevelError, "ListenerReceiveCallback", __LINE__,
               " STL exception has occurred: {}", error.what());
    } catch (...) {
        // Whatever a handler throws, the event goes unanswered like after a standard exception,
        // and the worker lives on to serve the next one.
        Record(QorLogLevelError, "ListenerReceiveCallback", __LINE__,
               " Unknown exception has occurred.");
    }
}

void IpcClient::Impl::ListenerCutCallback(std::size_t length,
                                          boost::asio::ip::udp::endpoint const& endpoint)
{
    // The first bytes of a longer datagram may well parse as an event, but acting on it would
    // act on cut data; the server is told it was not taken.
    try {
        Record(QorLogLevelError, "ListenerReceiveCallback", __LINE__,
               " Event of {} bytes is longer than the {}-byte buffer: answered {}.", length,
               std::size_t{UdpSocket::ReceiveBufferSize}, ReplyError);
        listener.Send(ReplyError, endpoint);
    } catch (std::exception const& error) {
        Record(QorLogLevelError, "ListenerReceiveCallback", __LINE__,
               " STL exception has occurred: {}", error.what());
    }
}

}  // namespace Orva::Ipc
