// The engine's asynchronous services: every request operation as a call of the asynchronous
// machinery, with the request lines, the reading of replies and the records of its synchronous
// form.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <HostCore.h>

#include "IpcAsync.h"
#include "IpcClient.h"
#include "IpcConfig.h"

namespace Orva::Ipc {

// One function per operation, for the facade's asynchronous half. Each returns at once: the
// request goes through the engine's AsyncRequests, and `done` gets its result, exactly once (see
// AsyncCallback for where). A friend of the engine, whose records and settings it uses.
class ORVA_IPC_LOCAL AsyncServices
{
public:
    static AsyncRequest Send(IpcClient::Impl& engine, std::string const& line, bool waitForReply,
                             AsyncCallback<> done, AsyncOptions const& options);
    static AsyncRequest GetValue(IpcClient::Impl& engine, std::string const& key,
                                 AsyncCallback<std::string> done, AsyncOptions const& options);
    static AsyncRequest SetValue(IpcClient::Impl& engine, std::string const& key,
                                 std::string const& value, AsyncCallback<> done,
                                 AsyncOptions const& options);
    static AsyncRequest GetValues(IpcClient::Impl& engine, std::map<std::string, std::string> keys,
                                  AsyncCallback<std::map<std::string, std::string>> done,
                                  AsyncOptions const& options);
    static AsyncRequest SetValues(IpcClient::Impl& engine,
                                  std::map<std::string, std::string> const& values,
                                  AsyncCallback<> done, AsyncOptions const& options);
    static AsyncRequest Log(IpcClient::Impl& engine, int level, std::string const& text,
                            AsyncCallback<> done, AsyncOptions const& options);
    static AsyncRequest Status(IpcClient::Impl& engine, int status, AsyncCallback<> done,
                               AsyncOptions const& options);
    static AsyncRequest GetSyslogConfig(IpcClient::Impl& engine, AsyncCallback<SyslogConfig> done,
                                        AsyncOptions const& options);
    static AsyncRequest SetSyslogConfig(IpcClient::Impl& engine, SyslogConfig const& config,
                                        AsyncCallback<> done, AsyncOptions const& options);
    static AsyncRequest SetDiagLed(IpcClient::Impl& engine, LedCode code, AsyncCallback<> done,
                                   AsyncOptions const& options);
    static AsyncRequest SetTrafficLed(IpcClient::Impl& engine, AsyncCallback<> done,
                                      AsyncOptions const& options);
    static AsyncRequest UpdateSystemStateLed(IpcClient::Impl& engine, AsyncCallback<> done,
                                             AsyncOptions const& options);
    static AsyncRequest Restart(IpcClient::Impl& engine, bool plain, AsyncCallback<> done,
                                AsyncOptions const& options);
    static AsyncRequest SetNtpUpdate(IpcClient::Impl& engine, bool success, AsyncCallback<> done,
                                     AsyncOptions const& options);
    static AsyncRequest GetIpConfig(IpcClient::Impl& engine, AsyncCallback<IpConfig> done,
                                    AsyncOptions const& options);
    static AsyncRequest SetIpConfig(IpcClient::Impl& engine, IpConfig config, AsyncCallback<> done,
                                    AsyncOptions const& options);
    static AsyncRequest SetSdCard(IpcClient::Impl& engine, SdCardEvent event, AsyncCallback<> done,
                                  AsyncOptions const& options);
    static AsyncRequest SetNetCfgState(IpcClient::Impl& engine, NetCfgEvent event,
                                       std::optional<std::string_view> detail, AsyncCallback<> done,
                                       AsyncOptions const& options);
    static AsyncRequest SetTime(IpcClient::Impl& engine, QORTIME time, AsyncCallback<> done,
                                AsyncOptions const& options);
    static AsyncRequest SetConfiguredState(IpcClient::Impl& engine,
                                           std::string_view configurationName, bool loaded,
                                           AsyncCallback<> done, AsyncOptions const& options);

private:
    using Engine = IpcClient::Impl;
    using Call = AsyncRequest::Call;
    using ValueMap = std::map<std::string, std::string>;
    // What a step of a call hands on to the next, on the thread its exchange ended on.
    template <typename Value>
    using Next = std::function<void(Call& call, AsyncResult<Value>&& result)>;

    // How an operation records the failure of a request line it sends.
    enum class LineRecord
    {
        Nothing,            // no record of its own
        SendFailed,         // "Send failed."
        SendFailedMessage,  // "Send failed. Message = <line>"
        LogMessage,         // "Send log message '<line>' failed."
    };

    // Starts a call: refused (Rejected) from a record of a record of this client; made quiet from
    // one record, so that a log sink forwarding a record through the client cannot start a chain
    // of failure records and forwards. `first` starts the call's first step and gets the step
    // that delivers the result.
    template <typename Value, typename First>
    static AsyncRequest Run(Engine& engine, AsyncCallback<Value>&& done, First&& first);
    // Releases the call's place, if any, and hands `result` to `done`: through the executor, or
    // here.
    template <typename Value>
    static void Deliver(Engine& engine, Call* call, AsyncCallback<Value>& done,
                        AsyncResult<Value>&& result);
    // Writes a record for `call`, unless it is quiet.
    template <typename... Args>
    static void Record(Engine& engine, Call const& call, QorLogLevel level,
                       std::string_view function, int line, fmt::format_string<Args...> format,
                       Args&&... args);
    static std::chrono::milliseconds WaitOf(Engine const& engine, AsyncOptions const& options);

    // One request of the request channel: refuses a datagram too long for one, sends, judges the
    // reply as Send does and writes its records.
    static void Request(Engine& engine, Call& call, std::string framed, bool waitForReply,
                        std::chrono::milliseconds wait, Next<void> next);
    // A request line of the signalling operations, with `function`'s failure record.
    static void SendLine(Engine& engine, Call& call, std::string const& line,
                         std::string_view function, LineRecord record,
                         std::chrono::milliseconds wait, Next<void> next);
    // The value operations, with the checks and records of their synchronous forms.
    static void ReadValue(Engine& engine, Call& call, std::string const& key,
                          std::chrono::milliseconds wait, Next<std::string> next);
    static void WriteValue(Engine& engine, Call& call, std::string const& key,
                           std::string const& value, std::chrono::milliseconds wait,
                           Next<void> next);
    static void ReadValues(Engine& engine, Call& call, ValueMap keys,
                           std::chrono::milliseconds wait, Next<ValueMap> next);
    static void WriteValues(Engine& engine, Call& call, ValueMap const& values,
                            std::chrono::milliseconds wait, Next<void> next);
    static void ReadIpConfig(Engine& engine, Call& call, std::chrono::milliseconds wait,
                             Next<IpConfig> next);
    // Sends the server log line `text` at `level`, then hands `result` (not the log's) on.
    static void LogThen(Engine& engine, Call& call, int level, std::string const& text,
                        std::chrono::milliseconds wait, AsyncResult<> result, Next<void> next);
};

}  // namespace Orva::Ipc
