// The client engine behind IpcClient: event loop and I/O thread, sockets, request channel,
// subscriptions and event dispatch, and the device services built on them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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
#include "IpcConfig.h"
#include "IpcEvent.h"
#include "UdpProtocol.h"
#include "IpcClient/WireFormat.h"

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
    Impl(int clientId, int processId);
    ~Impl();

    Impl(Impl const&) = delete;
    Impl& operator=(Impl const&) = delete;

    bool Start();
    bool Stop();
    bool Send(std::string const& line, bool waitForReply);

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
    // One request: frames `line`, sends it and, when a reply is awaited and counts as success,
    // runs `readReply` on it while the request lock is still held, so that a reader always parses
    // the reply to its own request. False when nothing was sent, no reply came or the reply is
    // not a success (each with its record).
    template <typename ReplyReader>
    bool Exchange(std::string const& line, bool waitForReply, ReplyReader&& readReply);
    // Ends the event loop and joins the I/O thread, if one runs.
    void StopEventLoop();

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
    QorLog(level, std::string_view(text.data(), text.size()), function, EngineFile, line);
}

template <typename ReplyReader>
bool IpcClient::Impl::Exchange(std::string const& line, bool waitForReply, ReplyReader&& readReply)
{
    std::lock_guard request(requestMutex);
    return ExchangeLocked(line, waitForReply, std::forward<ReplyReader>(readReply));
}

template <typename ReplyReader>
bool IpcClient::Impl::ExchangeFramed(std::string const& framed, bool waitForReply,
                                     ReplyReader&& readReply)
{
    std::lock_guard request(requestMutex);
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
    {
        std::unique_lock writing(responseMutex);
        response.clear();
    }
    if (!sender.Send(framed, std::chrono::milliseconds(0), false, waitForReply)) {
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
