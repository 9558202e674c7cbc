// The client engine: construction, start and stop, its records, and event dispatch.
#include "IpcClient/IpcClientImpl.h"

#include <algorithm>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "IpcClient/protocol/ParseEvent.h"
#include "UdpProtocol/BoundaryGuard.h"
#include "UdpProtocol/Unreachable.h"

namespace Orva::Ipc {

namespace {

// Reply words, built once so that answering an event allocates nothing.
std::string const ReplyOk(Wire::ReplyOk);
std::string const ReplyUnhandled(Wire::ReplyUnhandled);
std::string const ReplyError(Wire::ReplyError);

// Set on the I/O thread of every client while it runs its loop.
thread_local bool onIoThread = false;

// A limiter whose summaries read "[<clientId>] <what>: N more like this in the last S s.".
std::shared_ptr<RecordLimiter> ClientRecordLimiter(int clientId, char const* what)
{
    return RecordLimiter::Create(RecordLimiter::SummaryRecord{EngineFile, "ListenerReceiveCallback",
                                                              __LINE__, what, clientId});
}

// The sender's setup of each descriptor when failing fast: a type with a short name, since the
// setup's std::function keeps the name of its target's type, and a lambda's spells out the
// socket's type and the enclosing constructor.
struct ReportUnreachable
{
    void operator()(boost::asio::ip::udp::socket& socket) const { Unreachable::Report(socket); }
};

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
thread_local IpcClient::Impl::RequestLock const* IpcClient::Impl::RequestLock::innermost = nullptr;

bool IpcClient::Impl::RequestLock::HeldByThisThread(Impl const& engine)
{
    for (auto const* lock = innermost; lock != nullptr; lock = lock->outer)
        if (&lock->engine == &engine)
            return true;
    return false;
}

IpcClient::Impl::Impl(int clientId, IpcClientOptions const& options, ClientAddresses addresses)
    : clientId(clientId), replyWait(options.replyWait), addresses(std::move(addresses)),
      serverText(this->addresses.serverAddress + ":" + std::to_string(this->addresses.serverPort)),
      workGuard(boost::asio::make_work_guard(ioContext)),
      // The server sends events to the address a register came from: requests leave from the
      // listener's address so that they find it there, the asynchronous ones included.
      sender(ioContext, this->addresses.serverAddress, this->addresses.serverPort,
             this->addresses.listenAddress),
      asyncRequests(ioContext, sender.Endpoint(),
                    boost::asio::ip::make_address(this->addresses.listenAddress),
                    options.asyncPoolSize, options.asyncQueueLimit, options.asyncExecutor,
                    options.failFastWithoutServer),
      answerRecords(ClientRecordLimiter(clientId, "Answers taken for no event")),
      cutEventRecords(ClientRecordLimiter(clientId, "Events longer than the buffer")),
      listener(ioContext, this->addresses.listenAddress, Protocol::EventPort(clientId), false)
{
    // On every descriptor the sender opens, its moves to fresh ports included.
    if (options.failFastWithoutServer)
        sender.SetSocketSetup(ReportUnreachable{});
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

void IpcClient::Impl::WriteRecord(QorLogLevel level, std::string_view message,
                                  std::string_view function, std::string_view file, int line) const
{
    struct Scope
    {
        RecordFrame frame;
        explicit Scope(Impl const* client) : frame{client, innermostRecord}
        {
            innermostRecord = &frame;
        }
        ~Scope() { innermostRecord = frame.outer; }
    } const scope(this);
    RecordDeferral::Write(level, message, function, file, line);
}

void IpcClient::Impl::RecordEscapedException(char const* what) const
{
    if (what == nullptr)
        Record(QorLogLevelError, "Start", __LINE__, " Unknown exception on the I/O thread.");
    else
        Record(QorLogLevelError, "Start", __LINE__, " Exception on the I/O thread: {}", what);
}

bool IpcClient::Impl::WaitsForItself() const
{
    // A relaxed load suffices: only the thread named by the id ever stores it, so a thread that
    // finds its own id there has stored it itself.
    return std::this_thread::get_id() == ioThreadId.load(std::memory_order_relaxed) ||
           RequestLock::HeldByThisThread(*this);
}

bool IpcClient::Impl::RefusesRequest() const
{
    return onIoThread || WaitsForItself() || RecordDepth() >= 2;
}

void IpcClient::Impl::RecordWhyNotSent(bool refused) const
{
    // Inside a record, a log sink forwarding it: a record of this would go to the same sink,
    // whose forward of it would fail the same way again.
    if (RecordDeferral::InsideRecord())
        return;
    if (refused) {
        // The other refusals come from inside this client's own records or requests.
        if (onIoThread)
            Record(QorLogLevelError, "Send", __LINE__,
                   " Not sent: a synchronous request on a client's I/O thread, where the "
                   "asynchronous callbacks run, could never get its reply; make the request's "
                   "...Async form there, or give the client an asyncExecutor.");
        return;
    }
    // The request still fails as it always did, with its records after this one.
    switch (state.load(std::memory_order_acquire)) {
    case IpcClientState::NotStarted:
        Record(QorLogLevelError, "Send", __LINE__,
               " The client is not started: call Start before making requests.");
        break;
    case IpcClientState::Stopped:
        Record(QorLogLevelError, "Send", __LINE__,
               " The client is stopped, and Stop is final: construct a new client to make "
               "requests again.");
        break;
    case IpcClientState::Started: break;
    }
}

int IpcClient::Impl::RecordDepth() const
{
    int depth = 0;
    for (auto const* frame = innermostRecord; frame != nullptr; frame = frame->outer)
        if (frame->client == this)
            ++depth;
    return depth;
}

void IpcClient::Impl::WriteClientRecord(QorLogLevel level, std::string_view message,
                                        std::string_view function, int line) const
{
    // Under a request lock the record waits in the deferral; it becomes one of this client's
    // records when the lock's owner writes it.
    if (RecordDeferral::Active())
        RecordDeferral::Write(level, message, function, EngineFile, line);
    else
        WriteRecord(level, message, function, EngineFile, line);
}

bool IpcClient::Impl::Start()
{
    {
        std::lock_guard lifecycle(lifecycleMutex);
        // The sockets close for good and the loop stops for good at Stop, and a failed Start
        // leaves its I/O thread running; a second Start could only leak or duplicate that thread.
        if (started) {
            Record(QorLogLevelError, "Start", __LINE__,
                   " Start refused: the client has been started before.");
            return false;
        }
        started = true;
        state = IpcClientState::Started;

        ioThread = std::thread([this] {
            onIoThread = true;
            ioThreadId.store(std::this_thread::get_id(), std::memory_order_relaxed);
            // An exception that escapes a completion ends run(); the loop goes on, since the
            // sockets and every waiting request depend on it.
            for (bool ended = false; !ended;) {
                GuardBoundary(
                    [&] {
                        ioContext.run();
                        ended = true;
                    },
                    [this](char const* what) { RecordEscapedException(what); });
            }
            ioThreadId.store(std::thread::id(), std::memory_order_relaxed);
        });

        auto onEvent = [this](std::string&& datagram,
                              boost::asio::ip::udp::endpoint const& source) {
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
        asyncRequests.Open();
    }

    // Outside lifecycleMutex, so that a Stop meanwhile waits only for this request, as for any
    // other. `registered` is set under the request lock: a Stop that takes the lock next
    // unregisters, and one that took it first has closed the sender, so this request fails.
    bool accepted = false;
    {
        OperationRecords const records(*this, clientId, false);
        RequestLock request(*this);
        accepted =
            ExchangeLocked(records, Wire::FrameRequest(Wire::RegisterLine(clientId)), true).error ==
            AsyncError::None;
        registered = accepted;
    }
    if (accepted)
        return true;
    Record(QorLogLevelError, "Start", __LINE__, " Send register command failed.");
    // A test setting left behind in a device's environment would cut the client off from the
    // device's server; the record says where the client went instead, and why.
    if (addresses.fromEnvironment)
        Record(QorLogLevelError, "Start", __LINE__,
               " The server {}:{} was taken from {}, which is meant for tests only.",
               addresses.serverAddress, addresses.serverPort, ServerEnvironmentVariable);
    return false;
}

template <typename Close>
bool IpcClient::Impl::CloseRecorded(std::string_view what, Close&& close)
{
    char const* error = "";
    bool closed = false;
    try {
        closed = close();
    } catch (...) {
        error = " (the system's close failed)";
    }
    if (!closed)
        Record(QorLogLevelError, "Stop", __LINE__, " {} failed.{}", what, error);
    return closed;
}

bool IpcClient::Impl::Stop()
{
    // On the I/O thread Stop would join its own thread, and under this thread's own request lock
    // (a log sink called inside a request) it would wait for itself.
    if (WaitsForItself())
        return false;

    bool first = false;
    bool senderClosed = true;
    {
        std::lock_guard lifecycle(lifecycleMutex);
        // Before any Start the loop and the sockets stay untouched, so that Stop changes nothing
        // there and a later Start works.
        if (!started)
            return true;
        // Dispatch ends before anything else, so that no handler starts once Stop has begun,
        // however long the unregister takes. The handler that is running, if any, is waited for
        // later, outside every lock.
        dispatchEnded = true;
        listener.Halt();
        // Then, while the loop still runs (the I/O thread never takes this lock): every
        // asynchronous request ends with Stopped and their sockets close, so that none of their
        // callbacks runs once Stop has returned. A later Stop finds this done.
        asyncRequests.Shutdown();
        first = !stopping;
        stopping = true;
        state = IpcClientState::Stopped;
        if (first)
            senderClosed = UnregisterAndCloseSender();
    }

    // Without any lock: the handler that the listener waits for may be making a request or
    // stopping the client itself.
    bool const listenerStopped = CloseRecorded("Stop listener", [this] { return listener.Stop(); });

    {
        std::lock_guard lifecycle(lifecycleMutex);
        StopEventLoop();
    }
    // The loop runs no more summary timers: what the limiters counted is told now.
    RecordLimiter::FlushAll();
    if (!first)
        return true;
    if (!senderClosed || !listenerStopped)
        return false;
    registered = false;
    return true;
}

bool IpcClient::Impl::UnregisterAndCloseSender()
{
    // Held from the unregister until the sender is closed. A request of another thread that got
    // in between would go out after the unregister and then sit out its whole reply wait; once
    // the sender is closed, requests fail at once.
    RequestLock request(*this);
    if (registered) {
        try {
            std::string const line = Wire::UnregisterLine(clientId);
            OperationRecords const records(*this, clientId, false);
            if (ExchangeLocked(records, Wire::FrameRequest(line), true).error != AsyncError::None)
                Record(QorLogLevelError, "Stop", __LINE__, " Send unregister command '{}'failed.",
                       line);
        } catch (...) {
            // Memory, a lock or the log sink; the sockets must close all the same.
        }
    }
    // Closed before anything else is recorded: a socket left open would keep its port bound to
    // a client that no longer serves it.
    return CloseRecorded("Close sender", [this] { return sender.Close(); });
}

void IpcClient::Impl::StopEventLoop()
{
    // Releasing the guard and stopping the loop makes the I/O thread's run return.
    workGuard.reset();
    ioContext.stop();
    if (ioThread.joinable())
        ioThread.join();
}

void IpcClient::Impl::RecordCallbackException(std::string_view function, char const* what) const
{
    if (what == nullptr)
        Record(QorLogLevelError, function, __LINE__, " Unknown exception has occurred.");
    else
        Record(QorLogLevelError, function, __LINE__, " STL exception has occurred: {}", what);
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
    // Whatever a handler throws, the event goes unanswered, and the worker lives on to serve the
    // next one.
    GuardBoundary(
        [&] { Dispatch(datagram, endpoint); },
        [this](char const* what) { RecordCallbackException("ListenerReceiveCallback", what); });
}

void IpcClient::Impl::Dispatch(std::string const& datagram,
                               boost::asio::ip::udp::endpoint const& endpoint)
{
    // The listener's worker is the one dispatching thread, so the engine's record is nearly
    // always free; it is given back however the handlers end, with no more storage than a few
    // arguments' worth.
    if (dispatchEventTaken.exchange(true, std::memory_order_acquire)) {
        IpcEventData own(std::string_view{}, QORSOCKADDR{});
        DispatchEvent(own, datagram, endpoint);
        return;
    }
    // A datagram of many short arguments would otherwise leave a record of many strings behind.
    constexpr std::size_t KeptEventArguments = 8;
    struct GiveBack
    {
        Impl& engine;
        ~GiveBack()
        {
            if (engine.dispatchEvent.args.size() > KeptEventArguments)
                std::vector<std::string>().swap(engine.dispatchEvent.args);
            engine.dispatchEventTaken.store(false, std::memory_order_release);
        }
    } const giveBack{*this};
    DispatchEvent(dispatchEvent, datagram, endpoint);
}

void IpcClient::Impl::DispatchEvent(IpcEventData& event, std::string const& datagram,
                                    boost::asio::ip::udp::endpoint const& endpoint)
{
    ParseEvent(event, datagram, ToSockAddr(endpoint));
    if (!event.valid) {
        // An answer to an answer would meet a peer that answers everything (as a naive server
        // does) in an exchange without end; such a datagram is dropped, and said so.
        if (!Wire::IsAnswer(datagram)) {
            listener.Send(ReplyError, endpoint);
        } else if (answerRecords->Admit(&ioContext)) {
            Record(QorLogLevelError, "ListenerReceiveCallback", __LINE__,
                   " Answer '{}' from {}:{} taken for no event: not answered.",
                   datagram.substr(0, std::min<std::size_t>(datagram.find_first_of("\r\n"), 32)),
                   endpoint.address().to_string(), endpoint.port());
        }
        return;
    }

    // Held across the handlers and the reply, so that once Unsubscribe returns its handler is
    // neither running nor called again.
    std::lock_guard lock(handlerMutex);
    // The listener let this event through before Stop began, but the worker may have waited
    // for the lock since (a subscription holding it): once Stop has begun, no handler starts,
    // and the event goes unanswered as the ones still queued do.
    if (dispatchEnded)
        return;
    for (auto& [id, handler] : handlers) {
        if (!handler.callback || (!handler.name.empty() && handler.name != event.name))
            continue;
        handler.callback(event);
        if (event.handled)
            break;
    }
    listener.Send(event.handled ? ReplyOk : ReplyUnhandled, endpoint);
}

void IpcClient::Impl::ListenerCutCallback(std::size_t length,
                                          boost::asio::ip::udp::endpoint const& endpoint)
{
    // The first bytes of a longer datagram may well parse as an event, but acting on it would
    // act on cut data; the server is told it was not taken.
    GuardBoundary(
        [&] {
            if (cutEventRecords->Admit(&ioContext))
                Record(QorLogLevelError, "ListenerReceiveCallback", __LINE__,
                       " Event of {} bytes is longer than the {}-byte buffer: answered {}.", length,
                       std::size_t{UdpSocket::ReceiveBufferSize}, ReplyError);
            listener.Send(ReplyError, endpoint);
        },
        [this](char const* what) { RecordCallbackException("ListenerReceiveCallback", what); });
}

}  // namespace Orva::Ipc
