// The client engine behind IpcClient: event loop and I/O thread, sockets, request channel,
// subscriptions and event dispatch, and the device services built on them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include <HostCore.h>

#include "IpcClient.h"
#include "IpcClient/ClientAddresses.h"
#include "IpcClient/WireFormat.h"
#include "IpcConfig.h"
#include "IpcEvent.h"
#include "UdpProtocol.h"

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
// Lock order: handlerMutex (a handler sending a request or stopping), then stopMutex, then
// requestMutex, then responseMutex. The reply callback takes only responseMutex; no lock of the
// transport is held while a handler runs.
class IpcClient::Impl
{
public:
    // `replyWait` (positive) bounds every request's wait for its reply; `addresses` (checked by
    // the caller) say where the server is and where the sockets bind.
    Impl(int clientId, int processId, std::chrono::milliseconds replyWait = Wire::DefaultReplyWait,
         ClientAddresses addresses = {});
    ~Impl();

    Impl(Impl const&) = delete;
    Impl& operator=(Impl const&) = delete;

    bool Start();
    bool Stop();
    bool Send(std::string const& line, bool waitForReply);

    // Whether a request of the calling thread could never get its reply, or would loop through
    // the log sink: on the I/O thread, which must stay free to deliver the reply; while this
    // thread holds the request lock (a sink called from a record written inside a request); or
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

    // Holds requestMutex and notes the holding thread, so that a request that this thread starts
    // meanwhile (from a log sink) is refused instead of waiting for a lock it holds itself.
    class RequestLock
    {
    public:
        explicit RequestLock(Impl& engine);
        ~RequestLock();
        RequestLock(RequestLock const&) = delete;
        RequestLock& operator=(RequestLock const&) = delete;

    private:
        Impl& engine;
    };

    // One request: frames `line`, sends it and, when a reply is awaited and counts as success,
    // runs `readReply` on it while the request lock is still held, so that a reader always parses
    // the reply to its own request. False when refused (see RefusesRequest), nothing was sent, no
    // reply came or the reply is not a success (each but the refusal with its record).
    template <typename ReplyReader>
    bool Exchange(std::string const& line, bool waitForReply, ReplyReader&& readReply);
    // Ends the event loop and joins the I/O thread, if one runs.
    void StopEventLoop();
    // Records the exception being handled, which escaped a completion on the I/O thread.
    void RecordEscapedException() noexcept;
    // Stops the listener and closes the sender, each whatever the other did; true when both did.
    bool StopSockets();

    // Exchange of a datagram that already carries the frame prefix, so that building it took
    // the request's one allocation for its text.
    template <typename ReplyReader>
    bool ExchangeFramed(std::string const& framed, bool waitForReply, ReplyReader&& readReply);

    // Exchange for a caller that already holds requestMutex.
    template <typename ReplyReader>
    bool ExchangeLocked(std::string const& line, bool waitForReply, ReplyReader&& readReply);
    template <typename ReplyReader>
    bool ExchangeFramedLocked(std::string const& framed, bool waitForReply,
                              ReplyReader&& readReply);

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
    // Held through Stop: the work guard and the join of the I/O thread allow one caller at a time,
    // and a handler may stop the client while the application does.
    std::mutex stopMutex;
    std::mutex requestMutex;
    // The thread that holds requestMutex, and the I/O thread while it runs; an empty id otherwise.
    // Each is written only by the thread it names, so a thread that finds its own id knows.
    std::atomic<std::thread::id> requestOwner{};
    std::atomic<std::thread::id> ioThreadId{};
    UdpSender sender;
    std::shared_mutex responseMutex;
    std::string response;
    std::atomic<bool> registered{false};
    // Set by the first Start: the sockets and the event loop serve one Start only.
    std::atomic<bool> started{false};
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
    struct Scope
    {
        RecordFrame frame;
        explicit Scope(Impl const* client) : frame{client, innermostRecord}
        {
            innermostRecord = &frame;
        }
        ~Scope() { innermostRecord = frame.outer; }
    } const scope(this);
    QorLog(level, std::string_view(text.data(), text.size()), function, EngineFile, line);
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
    RequestLock request(*this);
    return ExchangeFramedLocked(framed, waitForReply, std::forward<ReplyReader>(readReply));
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
                                           ReplyReader&& readReply)
{
    if (framed.size() > UdpSender::MaxDatagramSize) {
        // The system would refuse it, or cut it on the way; either way the server could never
        // answer it as sent. Only its beginning is quoted: the whole would flood the log.
        Record(QorLogLevelError, "Send", __LINE__,
               " Send refused: {} bytes do not fit into one datagram (Command begins '{}').",
               framed.size(), std::string_view(framed).substr(0, 64));
        return false;
    }
    {
        std::unique_lock writing(responseMutex);
        response.clear();
    }
    bool sent = false;
    try {
        sent = sender.Send(framed, std::chrono::milliseconds(0), false, waitForReply);
    } catch (std::exception const& error) {
        // A system error of the send, such as a packet filter refusing it: for the application
        // it is a request that failed, like any other.
        Record(QorLogLevelError, "Send", __LINE__, " Send failed (Command = '{}', Error = {}).",
               framed, error.what());
        return false;
    }
    if (!sent) {
        Record(QorLogLevelError, "Send", __LINE__, " Send failed (Command = '{}').", framed);
        return false;
    }
    if (!waitForReply)
        return true;

    std::shared_lock reading(responseMutex);
    if (!Wire::IsSuccessReply(response)) {
        Record(QorLogLevelError, "Send", __LINE__,
               " Send not successful (Command = '{}', Send Result = {}).", framed, response);
        return false;
    }
    readReply(std::string_view(response));
    return true;
}

}  // namespace Orva::Ipc
