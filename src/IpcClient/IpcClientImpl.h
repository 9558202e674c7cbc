// The client engine behind IpcClient: event loop and I/O thread, sockets, request channel,
// subscriptions and event dispatch, and the device services built on them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include <HostCore.h>

#include "IpcClient.h"
#include "IpcClient/AsyncRequests.h"
#include "IpcClient/ClientAddresses.h"
#include "IpcClient/FairLock.h"
#include "IpcClient/WireFormat.h"
#include "IpcClientOptions.h"
#include "IpcConfig.h"
#include "IpcEvent.h"
#include "UdpProtocol.h"
#include "UdpProtocol/RecordDeferral.h"
#include "UdpProtocol/ReplyWait.h"

namespace Orva::Ipc {

using HandlerTable = std::map<std::uint32_t, EventHandler>;

// Hands out the identifier for a new subscription and advances `nextHandlerId`. Skips 0 and
// identifiers still in the table, so that after the counter wraps an accepted subscription is
// neither reported as refused nor overwrites a live one.
std::uint32_t TakeSubscriptionId(std::uint32_t& nextHandlerId, HandlerTable const& handlers);

// The address of an event's sender as the parsed event carries it. Throws
// boost::asio::ip::bad_address_cast for a non-IPv4 endpoint.
QORSOCKADDR ToSockAddr(boost::asio::ip::udp::endpoint const& endpoint);

// Thread-safe: operations may be called from any application thread and from event handlers.
// Lock order: handlerMutex (a handler sending a request or stopping), then lifecycleMutex, then
// requestMutex, then responseMutex. The reply callback takes only responseMutex and, to start the
// next request, the request lock's own brief internal mutex; no lock of the transport is held
// while a handler runs. No record is written while requestMutex is held: the records of a request
// are kept until it has released the lock (see RequestLock), so that a log sink may forward them
// through any client. Stop waits for a running handler holding none of these locks.
class IpcClient::Impl
{
public:
    // `options.replyWait` (positive) bounds every request's wait for its reply; the others size
    // the asynchronous requests. `addresses` (checked by the caller) say where the server is and
    // where the sockets bind.
    Impl(int clientId, int processId, IpcClientOptions const& options = {},
         ClientAddresses addresses = {});
    ~Impl();

    Impl(Impl const&) = delete;
    Impl& operator=(Impl const&) = delete;

    bool Start();
    bool Stop();
    bool Send(std::string const& line, bool waitForReply);

    // Whether a request of the calling thread could never get its reply, or would loop through
    // the log sink: on the I/O thread of any client, which must stay free to deliver replies
    // (waiting there for another client's request lock could close a cycle through that
    // client's I/O thread); when the calling thread would wait for itself (WaitsForItself); or
    // inside a record of this client written inside another of its records (a sink forwarding
    // the failure of its own forward). Such a request is refused at once and without a record,
    // since the record would go through the same sink.
    bool RefusesRequest() const;

    std::uint32_t Subscribe(EventHandler const& handler);
    void Unsubscribe(std::uint32_t id);
    void ListenerReceiveCallback(std::string&& datagram,
                                 boost::asio::ip::udp::endpoint const& endpoint);
    // Answers "ERROR" to a datagram that was longer than the listener's buffer, undispatched.
    void ListenerCutCallback(std::size_t length, boost::asio::ip::udp::endpoint const& endpoint);
    void SenderReceiveCallback(std::string&& reply);

    bool GetValue(std::string_view key, std::string& value);
    bool SetValue(std::string_view key, std::string_view value);
    bool GetValues(std::map<std::string, std::string>& values);
    bool SetValues(std::map<std::string, std::string> const& values);
    void Log(int level, std::string const& text);
    bool Status(int status);
    bool GetSyslogConfig(SyslogConfig& config);
    bool SetSyslogConfig(SyslogConfig const& config);
    bool SetDiagLed(LedCode code);
    bool SetTrafficLed();
    bool SetNtpUpdate(bool success);
    bool GetIpConfig(IpConfig& config);
    bool SetIpConfig(IpConfig&& config);
    bool SetSdCard(SdCardEvent event);
    bool SetNetCfgState(NetCfgEvent event, std::optional<std::string_view> detail);
    bool SetTime(QORTIME time);
    bool SetConfiguredState(std::string_view configurationName, bool loaded);

private:
    friend class AsyncServices;

    // The records of GetValue for a reply that counted as success but could not be read.
    void RecordValueReply(Wire::SingleValueResult result, std::string_view reply) const;

    // The records of the clients that a thread is writing, innermost first. A log sink may
    // forward a record to the server through the same client; the frames let that client refuse
    // the request that such a forward would start from inside the record of a forward, which
    // would otherwise loop for as long as the requests fail.
    struct RecordFrame
    {
        Impl const* client;
        RecordFrame const* outer;
    };
    static thread_local RecordFrame const* innermostRecord;

    // A request whose thread waits in line for the request lock and which the I/O thread may
    // send on its behalf the moment the reply before it has been handed on, so that the next
    // exchange does not wait for two threads to wake. It lives on the requesting thread's stack
    // until its hold of the lock has ended.
    struct AheadRequest
    {
        std::string const* framed = nullptr;
        ReplyWait wait;
        // The reply, once handed on: written by the reply callback while responseTarget points
        // here, read by the request's own thread once it has taken the pointer away.
        std::string response;
        bool sentAhead = false;  // the datagram left through SendAndBeginWait, by whichever thread
    };

    // Holds requestMutex and notes the holding thread, so that a request that this thread starts
    // meanwhile is refused instead of waiting for a lock it holds itself. The records written on
    // the thread meanwhile, the transport's included, are kept and written, as this client's,
    // once the lock has been released.
    class RequestLock
    {
    public:
        // With `ahead`, the request may leave before this thread holds the lock (AheadRequest).
        explicit RequestLock(Impl& engine, AheadRequest* ahead = nullptr);
        ~RequestLock();
        RequestLock(RequestLock const&) = delete;
        RequestLock& operator=(RequestLock const&) = delete;

        // Whether the calling thread holds `engine`'s request lock through one of these.
        static bool HeldByThisThread(Impl const& engine);

    private:
        Impl& engine;
        std::uint64_t hold = 0;
        std::optional<RecordDeferral> deferral;
        // The thread's request locks, innermost first: kept per thread, since a hold may pass
        // to the next thread while its own thread has not yet woken to it.
        RequestLock const* outer = nullptr;
        static thread_local RequestLock const* innermost;
    };

    // Whether the calling thread would wait for itself in a request or in Stop: it is this
    // client's I/O thread, which delivers the replies and which Stop joins, or it holds this
    // client's request lock.
    bool WaitsForItself() const;
    // Writes a record of this client now, as one of its records (see RecordFrame).
    void WriteRecord(QorLogLevel level, std::string_view message, std::string_view function,
                     std::string_view file, int line) const;

    // One request: frames `line`, sends it and, when a reply is awaited and counts as success,
    // runs `readReply` on it while the request lock is still held, so that a reader always parses
    // the reply to its own request. False when refused (see RefusesRequest), nothing was sent, no
    // reply came or the reply is not a success (each but the refusal with its record).
    template <typename ReplyReader>
    bool Exchange(std::string const& line, bool waitForReply, ReplyReader&& readReply);
    // Parses one event, offers it to the handlers and answers it.
    void Dispatch(std::string const& datagram, boost::asio::ip::udp::endpoint const& endpoint);
    // Records an exception caught at a callback's boundary; `what` is null when it was no
    // std::exception.
    void RecordCallbackException(std::string_view function, char const* what) const;
    // Ends the event loop and joins the I/O thread, if one runs. Called with lifecycleMutex held.
    void StopEventLoop();
    // Records an exception that escaped the event loop; `what` is null when it was no
    // std::exception.
    void RecordEscapedException(char const* what) const;
    // Unregisters when registered and closes the sender, under the request lock, so that no
    // request goes out after the unregister; true when the sender closed.
    bool UnregisterAndCloseSender();
    // Stops the listener: dispatch ends and, unless on the worker, its handler has finished;
    // true when its socket closed. Called without any lock, since the handler it waits for may
    // be making a request or stopping the client itself.
    bool StopListener();

    // Exchange of a datagram that already carries the frame prefix, so that building it took
    // the request's one allocation for its text.
    template <typename ReplyReader>
    bool ExchangeFramed(std::string const& framed, bool waitForReply, ReplyReader&& readReply);

    // Exchange for a caller that already holds requestMutex; with `ahead`, the one it holds the
    // lock for, which may have been sent already.
    template <typename ReplyReader>
    bool ExchangeLocked(std::string const& line, bool waitForReply, ReplyReader&& readReply);
    template <typename ReplyReader>
    bool ExchangeFramedLocked(std::string const& framed, bool waitForReply, ReplyReader&& readReply,
                              AheadRequest* ahead = nullptr);
    // Where the sender's callback puts the next reply: the storage of the request in progress.
    void SetResponseTarget(std::string* target);
    // Forgets `target` unless another request's storage has taken its place.
    void ClearResponseTarget(std::string const* target);
    // On the I/O thread, while a reply of hold `hold` is being handed on: sends the first
    // waiter's request and passes the lock to it; false when that cannot be done.
    bool StartNextAhead(std::uint64_t hold);

    // Writes "[<clientId>]" followed by the formatted text, when `level` is active.
    template <typename... Args>
    void Record(QorLogLevel level, std::string_view function, int line,
                fmt::format_string<Args...> format, Args&&... args) const;

    int processId;
    int clientId;
    std::chrono::milliseconds replyWait;
    ClientAddresses addresses;
    boost::asio::io_context ioContext;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> workGuard;
    std::thread ioThread;
    std::uint32_t nextHandlerId = 1;
    HandlerTable handlers;
    std::mutex handlerMutex;
    // Guards `started` and `stopping` and serialises the setup of Start with the steps of Stop:
    // the I/O thread object, the work guard and the join allow one caller at a time, and a
    // handler may stop the client while the application starts or stops it.
    std::mutex lifecycleMutex;
    bool started = false;   // set by the first Start: the sockets and the loop serve one only
    bool stopping = false;  // set by the first Stop after Start
    // Handed over in arrival order, so that no thread of many waits for more than those before it.
    FairLock requestMutex;
    // The I/O thread while it runs; an empty id otherwise. Written only by the thread it names,
    // so a thread that finds its own id knows.
    std::atomic<std::thread::id> ioThreadId{};
    UdpSender sender;
    // After the sender, whose destination it shares; ended by Stop before the sockets close.
    AsyncRequests asyncRequests;
    std::mutex responseMutex;               // guards responseTarget, and the write through it
    std::string* responseTarget = nullptr;  // the storage of the request whose reply comes next
    // Written under the request lock, so that a Stop that takes the lock after the register
    // request knows whether to unregister.
    std::atomic<bool> registered{false};
    // Last, so that it is destroyed first: its destructor joins the worker that runs the handlers,
    // and a handler still running then may reach every other member, through requests or Stop.
    UdpListener listener;
};

inline constexpr char const* EngineFile = "IpcClient";

template <typename... Args>
void IpcClient::Impl::Record(QorLogLevel level, std::string_view function, int line,
                             fmt::format_string<Args...> format, Args&&... args) const
{
    if (!QorLoggingStateIsActive(level))
        return;
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), "[{}]", clientId);
    fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
    std::string_view const message(text.data(), text.size());
    // Under a request lock the record waits in the deferral; it becomes one of this client's
    // records when the lock's owner writes it.
    if (RecordDeferral::Active())
        RecordDeferral::Write(level, message, function, EngineFile, line);
    else
        WriteRecord(level, message, function, EngineFile, line);
}

template <typename ReplyReader>
bool IpcClient::Impl::Exchange(std::string const& line, bool waitForReply, ReplyReader&& readReply)
{
    if (RefusesRequest())
        return false;
    RequestLock request(*this);
    return ExchangeLocked(line, waitForReply, std::forward<ReplyReader>(readReply));
}

template <typename ReplyReader>
bool IpcClient::Impl::ExchangeFramed(std::string const& framed, bool waitForReply,
                                     ReplyReader&& readReply)
{
    if (RefusesRequest())
        return false;
    if (!waitForReply || framed.size() > UdpSender::MaxDatagramSize) {
        RequestLock request(*this);
        return ExchangeFramedLocked(framed, waitForReply, std::forward<ReplyReader>(readReply));
    }
    // Declared before the lock, so that it outlives the hold that the I/O thread may look at.
    AheadRequest ahead;
    ahead.framed = &framed;
    RequestLock request(*this, &ahead);
    return ExchangeFramedLocked(framed, true, std::forward<ReplyReader>(readReply), &ahead);
}

template <typename ReplyReader>
bool IpcClient::Impl::ExchangeLocked(std::string const& line, bool waitForReply,
                                     ReplyReader&& readReply)
{
    return ExchangeFramedLocked(Wire::FrameRequest(line), waitForReply,
                                std::forward<ReplyReader>(readReply));
}

template <typename ReplyReader>
bool IpcClient::Impl::ExchangeFramedLocked(std::string const& framed, bool waitForReply,
                                           ReplyReader&& readReply, AheadRequest* ahead)
{
    if (framed.size() > UdpSender::MaxDatagramSize) {
        // The system would refuse it, or cut it on the way; either way the server could never
        // answer it as sent. Only its beginning is quoted: the whole would flood the log.
        Record(QorLogLevelError, "Send", __LINE__,
               " Send refused: {} bytes do not fit into one datagram (Command begins '{}').",
               framed.size(), std::string_view(framed).substr(0, 64));
        return false;
    }
    AheadRequest own;
    AheadRequest& request = ahead != nullptr ? *ahead : own;
    bool sent = false;
    try {
        if (!request.sentAhead) {
            SetResponseTarget(&request.response);
            // Sent the same way as by the I/O thread, so that a waiter behind this request can
            // be started the moment its reply is in.
            if (ahead != nullptr)
                request.sentAhead = request.wait.SendAndBeginWait(sender, framed);
        }
        sent = request.sentAhead
                   ? request.wait.AwaitReply(sender, std::chrono::milliseconds(0))
                   : sender.Send(framed, std::chrono::milliseconds(0), false, waitForReply);
    } catch (std::exception const& error) {
        ClearResponseTarget(&request.response);
        // A system error of the send, such as a packet filter refusing it: for the application
        // it is a request that failed, like any other.
        Record(QorLogLevelError, "Send", __LINE__, " Send failed (Command = '{}', Error = {}).",
               framed, error.what());
        return false;
    }
    ClearResponseTarget(&request.response);
    if (!sent) {
        Record(QorLogLevelError, "Send", __LINE__, " Send failed (Command = '{}').", framed);
        return false;
    }
    if (!waitForReply)
        return true;

    // Nothing writes to it any more: the target has moved on.
    std::string const& response = request.response;
    if (!Wire::IsSuccessReply(response)) {
        Record(QorLogLevelError, "Send", __LINE__,
               " Send not successful (Command = '{}', Send Result = {}).", framed, response);
        return false;
    }
    readReply(std::string_view(response));
    return true;
}

}  // namespace Orva::Ipc
