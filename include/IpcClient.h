// The client of the device's IPC server: settings, configuration, signalling, time and events.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <HostCore.h>

#include "IpcConfig.h"
#include "IpcEvent.h"
#include "OrvaIpcExport.h"

namespace Orva::Ipc {

// Pattern of the diagnostic LED. Other values are sent without a pattern.
enum class LedCode : std::int32_t
{
    PatternO = 1,
    PatternS = 2,
    PatternF = 3,
    PatternB = 4,
};

// SD-card events. Other values are reported as "unknown".
enum class SdCardEvent : std::int32_t
{
    In = 0,
    Out = 1,
    MountFailed = 2,
    NoFilesystem = 3,
};

// Network-configuration events. `None` sends nothing; other values are reported as "unknown".
enum class NetCfgEvent : std::int32_t
{
    RequestingDhcpAddress = 0,
    DhcpAddressAcquired = 1,
    RequestingAutoipAddress = 2,
    AutoipAddressAcquired = 3,
    StaticAddressConfigured = 4,
    Unconfigured = 5,
    Unknown = 6,
    None = 7,
};

// The client interface, for applications that want to substitute a test double.
//
// Every request operation blocks its caller until the server's reply has arrived or the reply wait
// (15000 ms) has passed; requests of one client are served one at a time, so a caller may also wait
// for the requests queued before its own. Any thread may call them, event handlers and log sinks
// included. A bool result is true for success; failures are false plus a log record, never an
// exception, also when the system refuses the send. A request whose line does not fit into one UDP
// datagram is refused before it is sent. A request that could never get its reply, because it is
// made on the client's own I/O thread or from a log record written while the same thread's request
// is in progress (a log sink forwarding through the client), returns false at once, without a
// record. An answer reaches only the request it answers: one that comes after its request stopped
// waiting, or to a request sent without waiting, is never read by a later request.
class ORVA_IPC_API IIpcClient
{
public:
    virtual ~IIpcClient();

    // Starts the client's threads and registers at the server; true when registered. Call once:
    // a second Start is refused.
    virtual bool Start() const = 0;
    // After Start: unregisters and brings everything down for good; true when both sockets
    // closed. Both sockets close and the I/O thread is joined whatever the unregister does. Waits
    // for the request in flight, if any; requests after it fail at once. Does not wait for a
    // handler that is running. Any thread may call it, a handler too, also while another thread
    // stops or destroys the client; not a log sink. Before Start it does nothing and returns true,
    // and a later Start still works.
    virtual bool Stop() const = 0;
    // Sends a raw request line (no frame prefix). With `waitForReply`, true when the reply begins
    // with "OK" or "UNHANDLED"; without it, true once sent.
    virtual bool Send(std::string const& line, bool waitForReply) const = 0;
    virtual int GetIpcClientId() const = 0;
    virtual int GetIpcProcessId() const = 0;

    // Reads one named value into `value`; it keeps its content on failure.
    virtual bool GetValue(std::string const& key, std::string& value) const = 0;
    virtual bool SetValue(std::string const& key, std::string const& value) const = 0;
    // Reads the values of all keys of `values`, in key order; true when at least one was read.
    virtual bool GetValues(std::map<std::string, std::string>& values) const = 0;
    virtual bool SetValues(std::map<std::string, std::string> const& values) const = 0;

    // Writes a line into the server's log; failures are only logged locally.
    virtual void Log(int level, std::string const& text) const = 0;
    virtual bool Status(int status) const = 0;
    virtual bool GetSyslogConfig(SyslogConfig& config) const = 0;
    virtual bool SetSyslogConfig(SyslogConfig const& config) const = 0;
    virtual bool SetDiagLed(LedCode code) const = 0;
    virtual bool SetTrafficLed() const = 0;
    virtual bool UpdateSystemStateLed() const = 0;
    // Requests a restart: `plain` true asks for a plain restart, false for a system restart.
    virtual void Restart(bool plain) = 0;
    virtual bool SetNtpUpdate(bool success) = 0;
    virtual bool GetIpConfig(IpConfig& config) = 0;
    // Reads the current configuration, writes the new one and reports the change to the server log.
    virtual bool SetIpConfig(IpConfig config) = 0;
    virtual bool SetSdCard(SdCardEvent event) = 0;
    virtual bool SetNetCfgState(NetCfgEvent event, std::optional<std::string_view> detail) = 0;
    // Sets the system time; the outcome goes to the server's log.
    virtual bool SetTime(QORTIME time) = 0;
    virtual bool SetConfiguredState(std::string_view configurationName, bool loaded) = 0;

    // Subscribes `handler`; returns its identifier, or 0 when the callback is empty. Waits while an
    // event is being dispatched. Must not be called from one of this client's handlers.
    virtual std::uint32_t operator+=(EventHandler const& handler) const = 0;
    // Removes a subscription; once it returns, that handler is not running and is not called again.
    virtual void operator-=(std::uint32_t id) const = 0;
};

// The client. Construction binds the listener port 1900 + clientId on 127.0.0.1 and throws
// boost::system::system_error (a std::exception) when it is taken, e.g. by another client with the
// same identifier. Handlers run on the client's listener thread, one event at a time. Destroying
// the client stops it; never destroy it inside one of its own handlers. Not copyable or movable.
class ORVA_IPC_API IpcClient : public IIpcClient
{
public:
    IpcClient(int clientId, int processId);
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

    // "k1 = v1, k2 = v2" in key order; sends nothing.
    std::string ValueMapToString(std::map<std::string, std::string> const& values) const;

    class ORVA_IPC_LOCAL Impl;

private:
    int processId;
    int clientId;
    std::unique_ptr<Impl> impl;
};

}  // namespace Orva::Ipc
