// The client of the device's IPC server: settings, configuration, signalling, time and events.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "IpcAsync.h"
#include "IpcClientOptions.h"
#include "IpcConfig.h"
#include "IpcDeviceCodes.h"
#include "IpcEvent.h"
#include "OrvaIpcExport.h"

#include <HostCore.h>

namespace Orva::Ipc {

// The client interface, for applications that want to substitute a test double.
//
// Every request operation blocks its caller until the server's reply has arrived or the reply wait
// (15000 ms unless the client was given another) has passed; requests of one client are served one
// at a time, in the order they were made, so a caller may also wait for the requests queued before
// its own. Each has an asynchronous form that does not block (see the ...Async members below). Any
// thread may call them, event handlers and log sinks included. A bool result is true for success;
// failures are false plus a log record, never an exception, also when the system refuses the send.
// A request whose line does not fit into one UDP datagram is refused before it is sent. The records
// of a request reach the log sink only after the request has let go of the client's request lock,
// so a sink may forward them through any client from any thread. A request that could never get its
// reply because it is made on a client's I/O thread returns false at once, with one record saying
// so (none when made from a log sink); so does a sink's forward of a record that a forward caused
// on the same client, without a record. A request before Start or after Stop first writes one
// record that says what to do, then fails with its usual records. An answer reaches only
// the request it answers: one that comes after its request stopped waiting, or to a request sent
// without waiting, is never read by a later request.
// Unless said otherwise, success means that the server's reply begins with "OK" or "UNHANDLED".
// Each operation names the request line it sends (without the "orva:ipc:1.0:" frame prefix that
// every request carries); numbers in lines are decimal.
// Eight synchronous operations are not const members, so they cannot be called through an
// `IIpcClient const&`: Restart, SetNtpUpdate, GetIpConfig, SetIpConfig, SetSdCard,
// SetNetCfgState, SetTime and SetConfiguredState. Code that holds a const reference uses their
// asynchronous forms, which are all const, or takes the client by plain reference.
class ORVA_IPC_API IIpcClient
{
public:
    virtual ~IIpcClient();

    // Starts the client's threads and registers at the server with "register:<clientId>:<port>"
    // (port: 1900 + clientId); true when registered. Blocks for the reply. Call once: a second
    // Start is refused with false. Start and Stop may be called at the same time from two
    // threads: one of them goes first and the other waits for it or finds nothing to do.
    virtual bool Start() const = 0;
    // After Start: unregisters and brings everything down for good; true when both sockets closed.
    // Both sockets close and the I/O thread is joined whatever the unregister does. Waits for the
    // request in flight, if any; requests after it fail at once. Ends event dispatch as it begins,
    // before the unregister: events still queued are dropped unanswered (one record gives their
    // number), and no handler starts once Stop has begun. Called from any thread but the client's
    // handler thread, it also returns only after a handler that is running has finished and its
    // event has been answered, so that the application may then free what its handlers use. Called from inside a handler it cannot
    // wait for that handler: it returns at once, and no further handler starts. Any thread may call
    // it, also while another thread stops or destroys the client; not a log sink. Before Start it
    // does nothing and returns true, and a later Start still works.
    virtual bool Stop() const = 0;
    // Sends a raw request line (no frame prefix). With `waitForReply`, blocks for the reply and is
    // true when it begins with "OK" or "UNHANDLED"; without it, true once sent, without blocking.
    virtual bool Send(std::string const& line, bool waitForReply) const = 0;
    // The client identifier given at construction: it names the client in every log record, fixes
    // the listener port (1900 + it) and travels in register, unregister and status. Sends nothing.
    virtual int GetIpcClientId() const = 0;
    // The process identifier given at construction; the server sees it only in Status. Sends
    // nothing.
    virtual int GetIpcProcessId() const = 0;

    // Reads one named value with "get:<key>" into `value`; true when the reply is "OK" with the
    // value on its second line. `value` keeps its content on failure. A key that holds ':', CR or
    // LF is refused with false and nothing is sent.
    virtual bool GetValue(std::string const& key, std::string& value) const = 0;
    // Writes one named value with "set:<key>=<value>". A key that holds ':', '=', CR or LF, or a
    // value that holds ':', CR or LF, is refused with false and nothing is sent.
    virtual bool SetValue(std::string const& key, std::string const& value) const = 0;
    // Reads the values of all keys of `values` with "get:<key1>:<key2>..." in key order; the reply
    // carries them in that order. True when it carries a value for every key (more are ignored).
    // A reply with fewer values cannot say which keys it left out: it gives false, with a record
    // of how many values were asked for and how many came, and `values` stays exactly as it was,
    // as on every failure. Keys are refused as for GetValue.
    virtual bool GetValues(std::map<std::string, std::string>& values) const = 0;
    // Writes all values with "set:<key1>=<value1>:<key2>=<value2>..." in key order, as one
    // request; refused as a whole as for SetValue.
    virtual bool SetValues(std::map<std::string, std::string> const& values) const = 0;

    // Writes `text` into the server's log with "log:<level>:<text>", text as it stands. `level` is
    // the server's severity, passed through unchecked: this library itself uses 3 for failures
    // and 6 for reported changes. Blocks for the reply; a failure is only logged locally.
    virtual void Log(int level, std::string const& text) const = 0;
    // Reports a status number with "status:<status>:<clientId>:<processId>", all three as
    // unsigned 32-bit numbers (-1 goes out as 4294967295).
    virtual bool Status(int status) const = 0;
    // Reads the syslog settings (the values SyslogActive, SyslogServerAddress, SyslogServerPort,
    // SyslogSeverity) with one get request into `config`. False, with `config` unchanged, on
    // every failure, a reply with fewer than the four values included.
    virtual bool GetSyslogConfig(SyslogConfig& config) const = 0;
    // Writes the four syslog values with one set request.
    virtual bool SetSyslogConfig(SyslogConfig const& config) const = 0;
    // Sets the diagnostic LED's pattern with "led:0:<pattern>" (see LedCode).
    virtual bool SetDiagLed(LedCode code) const = 0;
    // Signals data traffic with "emitevent:dataTraffic".
    virtual bool SetTrafficLed() const = 0;
    // Asks the server to update the system-state LED with "emitevent:updateSystemStateLed".
    virtual bool UpdateSystemStateLed() const = 0;
    // Requests a restart: `plain` true asks for a plain restart with "restart"; false asks for a
    // restart of the whole system with "restart:system". Blocks for the reply but reports
    // nothing: the outcome is neither returned nor logged.
    virtual void Restart(bool plain) = 0;
    // Reports the outcome of an NTP update with "ntp:update:success" or "ntp:update:failure".
    virtual bool SetNtpUpdate(bool success) = 0;
    // Reads the IP settings (Dhcp, IpAddress, SubnetMask, DefaultGateway, NameServer,
    // NameServer2) with one get request into `config`. False, with `config` unchanged, on every
    // failure, a reply with fewer than the six values included.
    virtual bool GetIpConfig(IpConfig& config) = 0;
    // Reads the current configuration, writes the new one and reports the change to the server log.
    // Under DHCP only Dhcp is written; otherwise all six values, an empty gateway as "0.0.0.0".
    // The log gets "@IP address changed to <address>" or "@Network configuration changed to
    // DHCP." at level 6 when that changed, and "@Failed to change network configuration." at
    // level 3 when the read or the write failed. Up to three requests, each blocking.
    virtual bool SetIpConfig(IpConfig config) = 0;
    // Reports an SD-card event with "sd:<word>" (see SdCardEvent).
    virtual bool SetSdCard(SdCardEvent event) = 0;
    // Reports a network-configuration event with "net:<word>", or "net:<word>:<detail>" when
    // `detail` holds a text (an empty one included). For NetCfgEvent::None nothing is sent and
    // the result is false; a detail holding ':', CR or LF, which would reach the server as more
    // fields, is refused the same way, with a record.
    virtual bool SetNetCfgState(NetCfgEvent event, std::optional<std::string_view> detail) = 0;
    // Sets the system time; the outcome goes to the server's log.
    // The value Time is written as `time` formatted "%Y-%m-%dT%H+%M+%S" (colons replaced by plus
    // signs), followed by "Z" when the time is not flagged local (QORTIME::localTime 0), e.g.
    // "set:Time=2024-03-05T07+08+09Z". Then, whatever the outcome, the log line "@System time
    // changed to <text> by KNX." or "@Failed to change system time to <text> by KNX." goes out at
    // level 6. The result is that of the write. Two requests, each blocking.
    virtual bool SetTime(QORTIME time) = 0;
    // Reports that a configuration was loaded (`loaded` true) or unloaded with
    // "emitevent:configurationLoaded" or "emitevent:configurationUnloaded", followed by
    // ":<configurationName>" when the name is not empty. A name holding ':', CR or LF, which every
    // client would read as more than one argument of the event, is refused: nothing is sent, the
    // result is false, with a record.
    virtual bool SetConfiguredState(std::string_view configurationName, bool loaded) = 0;

    // Subscribes `handler`; returns its identifier, or 0 when the callback is empty. Waits while an
    // event is being dispatched. Must not be called from one of this client's handlers.
    virtual std::uint32_t operator+=(EventHandler const& handler) const = 0;
    // Removes a subscription; once it returns, that handler is not running and is not called again.
    virtual void operator-=(std::uint32_t id) const = 0;

    // --- asynchronous requests -------------------------------------------------------------------
    //
    // Every request operation above has an asynchronous form, named after it with "Async", that
    // sends the same request bytes and writes the same records on failure, but returns at once.
    // It completes exactly once with an AsyncResult: success, or the reason of the failure (see
    // AsyncError), with the server's reply and, for the reading operations, the values read. Two
    // forms of each: with a callback, returning a handle that cancels the request; and without,
    // returning a std::future of the result.
    //
    // Threads. Any thread may make asynchronous requests, callbacks included. The callbacks run on
    // the client's I/O thread, one at a time, unless the client has an executor
    // (IpcClientOptions::asyncExecutor), which then gets every callback to run. A callback on the
    // I/O thread holds up every socket of the client while it runs: it must not block, must not
    // wait for a future of this client, and must not call Stop, += or -=; a synchronous request
    // made there returns false at once, since its reply could never be delivered. Asynchronous
    // requests made from a callback are fine. A request refused before it could be queued (see
    // AsyncCallback) completes before the call returns.
    //
    // In flight. Each request in flight has a socket of its own, from a pool of
    // IpcClientOptions::asyncPoolSize; further requests wait in order, up to
    // IpcClientOptions::asyncQueueLimit, beyond which they complete with Busy. Each waits for its
    // reply up to AsyncOptions::wait once sent (default: the client's reply wait). They do not
    // wait for the synchronous requests, nor these for them.
    //
    // Stop completes every pending request with Stopped before it returns and closes every
    // socket; afterwards no callback of those requests runs on the I/O thread (with an executor:
    // none is handed to it). Requests made before Start or after Stop complete at once with
    // NotStarted or Stopped.

    // Asynchronous Send: the raw line; without `waitForReply`, completes once sent.
    AsyncRequest SendAsync(std::string const& line, bool waitForReply, AsyncCallback<> done,
                           AsyncOptions const& options = {}) const;
    // The same, with the result as a future.
    std::future<AsyncResult<>> SendAsync(std::string const& line, bool waitForReply,
                                         AsyncOptions const& options = {}) const;

    // Asynchronous GetValue: `value` is the value.
    AsyncRequest GetValueAsync(std::string const& key, AsyncCallback<std::string> done,
                               AsyncOptions const& options = {}) const;
    // The same, with the result as a future.
    std::future<AsyncResult<std::string>> GetValueAsync(std::string const& key,
                                                        AsyncOptions const& options = {}) const;

    // Asynchronous SetValue.
    AsyncRequest SetValueAsync(std::string const& key, std::string const& value,
                               AsyncCallback<> done, AsyncOptions const& options = {}) const;
    // The same, with the result as a future.
    std::future<AsyncResult<>> SetValueAsync(std::string const& key, std::string const& value,
                                             AsyncOptions const& options = {}) const;

    // Asynchronous GetValues of the keys of `keys`: `value` is the map with the values read. A
    // reply with fewer values than keys fails with ShortReply.
    AsyncRequest GetValuesAsync(std::map<std::string, std::string> keys,
                                AsyncCallback<std::map<std::string, std::string>> done,
                                AsyncOptions const& options = {}) const;
    // The same, with the result as a future.
    std::future<AsyncResult<std::map<std::string, std::string>>>
    GetValuesAsync(std::map<std::string, std::string> keys, AsyncOptions const& options = {}) const;

    // Asynchronous SetValues.
    AsyncRequest SetValuesAsync(std::map<std::string, std::string> const& values,
                                AsyncCallback<> done, AsyncOptions const& options = {}) const;
    // The same, with the result as a future.
    std::future<AsyncResult<>> SetValuesAsync(std::map<std::string, std::string> const& values,
                                              AsyncOptions const& options = {}) const;

    // Asynchronous Log; the result tells whether the server took the line.
    AsyncRequest LogAsync(int level, std::string const& text, AsyncCallback<> done,
                          AsyncOptions const& options = {}) const;
    // The same, with the result as a future.
    std::future<AsyncResult<>> LogAsync(int level, std::string const& text,
                                        AsyncOptions const& options = {}) const;

    // Asynchronous Status.
    AsyncRequest StatusAsync(int status, AsyncCallback<> done,
                             AsyncOptions const& options = {}) const;
    // The same, with the result as a future.
    std::future<AsyncResult<>> StatusAsync(int status, AsyncOptions const& options = {}) const;

    // Asynchronous GetSyslogConfig: `value` is the configuration.
    AsyncRequest GetSyslogConfigAsync(AsyncCallback<SyslogConfig> done,
                                      AsyncOptions const& options = {}) const;
    // The same, with the result as a future.
    std::future<AsyncResult<SyslogConfig>>
    GetSyslogConfigAsync(AsyncOptions const& options = {}) const;

    // Asynchronous SetSyslogConfig.
    AsyncRequest SetSyslogConfigAsync(SyslogConfig const& config, AsyncCallback<> done,
                                      AsyncOptions const& options = {}) const;
    // The same, with the result as a future.
    std::future<AsyncResult<>> SetSyslogConfigAsync(SyslogConfig const& config,
                                                    AsyncOptions const& options = {}) const;

    // Asynchronous SetDiagLed.
    AsyncRequest SetDiagLedAsync(LedCode code, AsyncCallback<> done,
                                 AsyncOptions const& options = {}) const;
    // The same, with the result as a future.
    std::future<AsyncResult<>> SetDiagLedAsync(LedCode code,
                                               AsyncOptions const& options = {}) const;

    // Asynchronous SetTrafficLed.
    AsyncRequest SetTrafficLedAsync(AsyncCallback<> done, AsyncOptions const& options = {}) const;
    // The same, with the result as a future.
    std::future<AsyncResult<>> SetTrafficLedAsync(AsyncOptions const& options = {}) const;

    // Asynchronous UpdateSystemStateLed.
    AsyncRequest UpdateSystemStateLedAsync(AsyncCallback<> done,
                                           AsyncOptions const& options = {}) const;
    // The same, with the result as a future.
    std::future<AsyncResult<>> UpdateSystemStateLedAsync(AsyncOptions const& options = {}) const;

    // Asynchronous Restart; unlike it, reports the outcome (without a record).
    AsyncRequest RestartAsync(bool plain, AsyncCallback<> done,
                              AsyncOptions const& options = {}) const;
    // The same, with the result as a future.
    std::future<AsyncResult<>> RestartAsync(bool plain, AsyncOptions const& options = {}) const;

    // Asynchronous SetNtpUpdate.
    AsyncRequest SetNtpUpdateAsync(bool success, AsyncCallback<> done,
                                   AsyncOptions const& options = {}) const;
    // The same, with the result as a future.
    std::future<AsyncResult<>> SetNtpUpdateAsync(bool success,
                                                 AsyncOptions const& options = {}) const;

    // Asynchronous GetIpConfig: `value` is the configuration.
    AsyncRequest GetIpConfigAsync(AsyncCallback<IpConfig> done,
                                  AsyncOptions const& options = {}) const;
    // The same, with the result as a future.
    std::future<AsyncResult<IpConfig>> GetIpConfigAsync(AsyncOptions const& options = {}) const;

    // Asynchronous SetIpConfig, its up to three requests one after the other; completes after
    // the last.
    AsyncRequest SetIpConfigAsync(IpConfig config, AsyncCallback<> done,
                                  AsyncOptions const& options = {}) const;
    // The same, with the result as a future.
    std::future<AsyncResult<>> SetIpConfigAsync(IpConfig config,
                                                AsyncOptions const& options = {}) const;

    // Asynchronous SetSdCard.
    AsyncRequest SetSdCardAsync(SdCardEvent event, AsyncCallback<> done,
                                AsyncOptions const& options = {}) const;
    // The same, with the result as a future.
    std::future<AsyncResult<>> SetSdCardAsync(SdCardEvent event,
                                              AsyncOptions const& options = {}) const;

    // Asynchronous SetNetCfgState; NetCfgEvent::None and a refused detail complete with Rejected.
    AsyncRequest SetNetCfgStateAsync(NetCfgEvent event, std::optional<std::string_view> detail,
                                     AsyncCallback<> done, AsyncOptions const& options = {}) const;
    // The same, with the result as a future.
    std::future<AsyncResult<>> SetNetCfgStateAsync(NetCfgEvent event,
                                                   std::optional<std::string_view> detail,
                                                   AsyncOptions const& options = {}) const;

    // Asynchronous SetTime, its two requests one after the other; the result is that of the write.
    AsyncRequest SetTimeAsync(QORTIME time, AsyncCallback<> done,
                              AsyncOptions const& options = {}) const;
    // The same, with the result as a future.
    std::future<AsyncResult<>> SetTimeAsync(QORTIME time, AsyncOptions const& options = {}) const;

    // Asynchronous SetConfiguredState; a refused name completes with Rejected.
    AsyncRequest SetConfiguredStateAsync(std::string_view configurationName, bool loaded,
                                         AsyncCallback<> done,
                                         AsyncOptions const& options = {}) const;
    // The same, with the result as a future.
    std::future<AsyncResult<>> SetConfiguredStateAsync(std::string_view configurationName,
                                                       bool loaded,
                                                       AsyncOptions const& options = {}) const;

protected:
    // The asynchronous requests, one for each operation: the forms above call them, and a test
    // double overrides them (see Testing::MockIpcClient). The reference leaves them out.
    // @cond
    virtual AsyncRequest SubmitSend(std::string const& line, bool waitForReply,
                                    AsyncCallback<> done, AsyncOptions const& options) const = 0;
    virtual AsyncRequest SubmitGetValue(std::string const& key, AsyncCallback<std::string> done,
                                        AsyncOptions const& options) const = 0;
    virtual AsyncRequest SubmitSetValue(std::string const& key, std::string const& value,
                                        AsyncCallback<> done,
                                        AsyncOptions const& options) const = 0;
    virtual AsyncRequest SubmitGetValues(std::map<std::string, std::string> keys,
                                         AsyncCallback<std::map<std::string, std::string>> done,
                                         AsyncOptions const& options) const = 0;
    virtual AsyncRequest SubmitSetValues(std::map<std::string, std::string> const& values,
                                         AsyncCallback<> done,
                                         AsyncOptions const& options) const = 0;
    virtual AsyncRequest SubmitLog(int level, std::string const& text, AsyncCallback<> done,
                                   AsyncOptions const& options) const = 0;
    virtual AsyncRequest SubmitStatus(int status, AsyncCallback<> done,
                                      AsyncOptions const& options) const = 0;
    virtual AsyncRequest SubmitGetSyslogConfig(AsyncCallback<SyslogConfig> done,
                                               AsyncOptions const& options) const = 0;
    virtual AsyncRequest SubmitSetSyslogConfig(SyslogConfig const& config, AsyncCallback<> done,
                                               AsyncOptions const& options) const = 0;
    virtual AsyncRequest SubmitSetDiagLed(LedCode code, AsyncCallback<> done,
                                          AsyncOptions const& options) const = 0;
    virtual AsyncRequest SubmitSetTrafficLed(AsyncCallback<> done,
                                             AsyncOptions const& options) const = 0;
    virtual AsyncRequest SubmitUpdateSystemStateLed(AsyncCallback<> done,
                                                    AsyncOptions const& options) const = 0;
    virtual AsyncRequest SubmitRestart(bool plain, AsyncCallback<> done,
                                       AsyncOptions const& options) const = 0;
    virtual AsyncRequest SubmitSetNtpUpdate(bool success, AsyncCallback<> done,
                                            AsyncOptions const& options) const = 0;
    virtual AsyncRequest SubmitGetIpConfig(AsyncCallback<IpConfig> done,
                                           AsyncOptions const& options) const = 0;
    virtual AsyncRequest SubmitSetIpConfig(IpConfig config, AsyncCallback<> done,
                                           AsyncOptions const& options) const = 0;
    virtual AsyncRequest SubmitSetSdCard(SdCardEvent event, AsyncCallback<> done,
                                         AsyncOptions const& options) const = 0;
    virtual AsyncRequest SubmitSetNetCfgState(NetCfgEvent event,
                                              std::optional<std::string_view> detail,
                                              AsyncCallback<> done,
                                              AsyncOptions const& options) const = 0;
    virtual AsyncRequest SubmitSetTime(QORTIME time, AsyncCallback<> done,
                                       AsyncOptions const& options) const = 0;
    virtual AsyncRequest SubmitSetConfiguredState(std::string_view configurationName, bool loaded,
                                                  AsyncCallback<> done,
                                                  AsyncOptions const& options) const = 0;
    // @endcond
};

// Where a client is in its life (IpcClient::GetState).
enum class IpcClientState
{
    NotStarted,  // constructed, not started: requests fail until Start
    Started,     // from Start on, also when its register failed: requests go out
    Stopped,     // from the moment Stop begins after a Start, for good: a new client is needed
};

// The client. Construction binds the listener port 1900 + clientId on 127.0.0.1 (or the listen
// address of IpcClientOptions, or the address of ORVA_IPC_SERVER in tests) and throws
// boost::system::system_error (a std::exception) when it is taken, e.g. by another client with the
// same identifier: its code is address_in_use and its text names the id, the port and the
// address. An identifier whose port, reduced to 16 bits, is the server's 1901 or 0 (1 and -1900,
// and every id 65536 away from them) is refused with std::invalid_argument before anything is
// bound: on the server's port the client would answer its own requests, and on port 0 no event
// could reach it. Handlers run on the client's listener thread, one event at a time. Destroying
// the client stops it; never destroy it inside one of its own handlers. Not copyable or movable.
// The operations are those of IIpcClient.
class ORVA_IPC_API IpcClient : public IIpcClient
{
public:
    // Creates the client and binds its sockets; sends nothing until Start. `clientId` identifies
    // the client at the server (one client per identifier on a device), `processId` is reported
    // with Status, usually getpid(). Waits 15000 ms for each reply. Talks to 127.0.0.1:1901 unless
    // ORVA_IPC_SERVER says otherwise (see IpcClientOptions). Throws as described above, and
    // std::invalid_argument for an identifier that no client can use or an ORVA_IPC_SERVER that
    // is not a loopback ADDRESS[:PORT].
    IpcClient(int clientId, int processId);
    // As above, but waits `replyWait` for each reply, register and unregister included; a wait
    // longer than the clock can count to (up to std::chrono::milliseconds::max()) waits without
    // end. Throws std::invalid_argument when `replyWait` is not positive, before anything is
    // bound.
    IpcClient(int clientId, int processId, std::chrono::milliseconds replyWait);
    // As above, with every setting taken from `options` (see IpcClientOptions); throws
    // std::invalid_argument for a setting out of range or an address outside 127.0.0.0/8,
    // before anything is bound.
    IpcClient(int clientId, int processId, IpcClientOptions const& options);
    // Stops the client (see Stop) and joins its threads.
    ~IpcClient() override;

    IpcClient(IpcClient const&) = delete;
    IpcClient& operator=(IpcClient const&) = delete;

    bool Start() const override;
    bool Stop() const override;
    bool Send(std::string const& line, bool waitForReply) const override;
    int GetIpcClientId() const override;
    int GetIpcProcessId() const override;
    bool GetValue(std::string const& key, std::string& value) const override;
    bool SetValue(std::string const& key, std::string const& value) const override;
    bool GetValues(std::map<std::string, std::string>& values) const override;
    bool SetValues(std::map<std::string, std::string> const& values) const override;
    void Log(int level, std::string const& text) const override;
    bool Status(int status) const override;
    bool GetSyslogConfig(SyslogConfig& config) const override;
    bool SetSyslogConfig(SyslogConfig const& config) const override;
    bool SetDiagLed(LedCode code) const override;
    bool SetTrafficLed() const override;
    bool UpdateSystemStateLed() const override;
    void Restart(bool plain) override;
    bool SetNtpUpdate(bool success) override;
    bool GetIpConfig(IpConfig& config) override;
    bool SetIpConfig(IpConfig config) override;
    bool SetSdCard(SdCardEvent event) override;
    bool SetNetCfgState(NetCfgEvent event, std::optional<std::string_view> detail) override;
    bool SetTime(QORTIME time) override;
    bool SetConfiguredState(std::string_view configurationName, bool loaded) override;
    std::uint32_t operator+=(EventHandler const& handler) const override;
    void operator-=(std::uint32_t id) const override;

    // Where the client is in its life; sends nothing and takes no lock. Any thread.
    IpcClientState GetState() const;

    // "k1 = v1, k2 = v2" in key order; sends nothing.
    std::string ValueMapToString(std::map<std::string, std::string> const& values) const;

    class ORVA_IPC_LOCAL Impl;

protected:
    // @cond
    AsyncRequest SubmitSend(std::string const& line, bool waitForReply, AsyncCallback<> done,
                            AsyncOptions const& options) const override;
    AsyncRequest SubmitGetValue(std::string const& key, AsyncCallback<std::string> done,
                                AsyncOptions const& options) const override;
    AsyncRequest SubmitSetValue(std::string const& key, std::string const& value,
                                AsyncCallback<> done, AsyncOptions const& options) const override;
    AsyncRequest SubmitGetValues(std::map<std::string, std::string> keys,
                                 AsyncCallback<std::map<std::string, std::string>> done,
                                 AsyncOptions const& options) const override;
    AsyncRequest SubmitSetValues(std::map<std::string, std::string> const& values,
                                 AsyncCallback<> done, AsyncOptions const& options) const override;
    AsyncRequest SubmitLog(int level, std::string const& text, AsyncCallback<> done,
                           AsyncOptions const& options) const override;
    AsyncRequest SubmitStatus(int status, AsyncCallback<> done,
                              AsyncOptions const& options) const override;
    AsyncRequest SubmitGetSyslogConfig(AsyncCallback<SyslogConfig> done,
                                       AsyncOptions const& options) const override;
    AsyncRequest SubmitSetSyslogConfig(SyslogConfig const& config, AsyncCallback<> done,
                                       AsyncOptions const& options) const override;
    AsyncRequest SubmitSetDiagLed(LedCode code, AsyncCallback<> done,
                                  AsyncOptions const& options) const override;
    AsyncRequest SubmitSetTrafficLed(AsyncCallback<> done,
                                     AsyncOptions const& options) const override;
    AsyncRequest SubmitUpdateSystemStateLed(AsyncCallback<> done,
                                            AsyncOptions const& options) const override;
    AsyncRequest SubmitRestart(bool plain, AsyncCallback<> done,
                               AsyncOptions const& options) const override;
    AsyncRequest SubmitSetNtpUpdate(bool success, AsyncCallback<> done,
                                    AsyncOptions const& options) const override;
    AsyncRequest SubmitGetIpConfig(AsyncCallback<IpConfig> done,
                                   AsyncOptions const& options) const override;
    AsyncRequest SubmitSetIpConfig(IpConfig config, AsyncCallback<> done,
                                   AsyncOptions const& options) const override;
    AsyncRequest SubmitSetSdCard(SdCardEvent event, AsyncCallback<> done,
                                 AsyncOptions const& options) const override;
    AsyncRequest SubmitSetNetCfgState(NetCfgEvent event, std::optional<std::string_view> detail,
                                      AsyncCallback<> done,
                                      AsyncOptions const& options) const override;
    AsyncRequest SubmitSetTime(QORTIME time, AsyncCallback<> done,
                               AsyncOptions const& options) const override;
    AsyncRequest SubmitSetConfiguredState(std::string_view configurationName, bool loaded,
                                          AsyncCallback<> done,
                                          AsyncOptions const& options) const override;
    // @endcond

private:
    int processId;
    int clientId;
    std::unique_ptr<Impl> impl;
};

}  // namespace Orva::Ipc
