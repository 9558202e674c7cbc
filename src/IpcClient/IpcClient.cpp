// The public client: a thin facade that hands each operation's entry of the operation table to the
// engine, which runs it.
#include "IpcClient.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "IpcClient/ClientAddresses.h"
#include "IpcClient/IpcClientImpl.h"
#include "IpcClient/requests/Operations.h"
#include "IpcMessageCreator.h"
#include "IpcProtocol.h"

namespace Orva::Ipc {

IIpcClient::~IIpcClient() = default;

namespace {

void CheckOptions(IpcClientOptions const& options)
{
    // A wait of 0 would mean "the socket's default" further down, and a negative one would end
    // every request at once; neither is what a caller asking for it could mean.
    if (options.replyWait <= std::chrono::milliseconds::zero())
        throw std::invalid_argument("IpcClient: the reply wait must be positive");
    // Each socket of the pool is a descriptor; a client holding hundreds would starve a process
    // of many clients, and a queue without bound would hold whatever the application asks for.
    if (options.asyncPoolSize < 1 || options.asyncPoolSize > 64)
        throw std::invalid_argument("IpcClient: the asynchronous pool holds 1 to 64 sockets");
    if (options.asyncQueueLimit > 4096)
        throw std::invalid_argument("IpcClient: at most 4096 asynchronous requests may wait");
}

void CheckUsableClientId(int clientId, ClientAddresses const& addresses)
{
    // The event port is 1900 + id in 16 bits. On the server's port the client's listener would
    // answer the client's requests itself, so that every request seemed to succeed with no
    // server at all; on port 0 the system would bind a random port while the client registered
    // port 0, where no event can reach it. The device's server port stays refused on every
    // address, so that an id means the same wherever the client runs.
    std::uint16_t const port = Protocol::EventPort(clientId);
    bool const onServerPort = addresses.listenAddress == addresses.serverAddress &&
                              port == addresses.serverPort;
    if (port == Protocol::ServerPort || port == 0 || onServerPort)
        throw std::invalid_argument(
            fmt::format("IpcClient: client id {} gives event port {}, which no client can use",
                        clientId, port));
}

// Every setting is checked before the engine, and with it any socket, exists.
std::unique_ptr<IpcClient::Impl> NewEngine(int clientId, IpcClientOptions const& options)
{
    CheckOptions(options);
    // secure_getenv ignores ORVA_IPC_SERVER in a program started with raised privileges, whose
    // environment its caller chose. The library itself never changes the environment; a program
    // that does so while another thread constructs a client races with this read.
    ClientAddresses addresses =
        ResolveClientAddresses(options, ::secure_getenv(ServerEnvironmentVariable));
    CheckUsableClientId(clientId, addresses);
    std::string const listenAddress = addresses.listenAddress;
    try {
        return std::make_unique<IpcClient::Impl>(clientId, options, std::move(addresses));
    } catch (boost::system::system_error const& error) {
        // Only the event port is a fixed one; "bind: Address already in use" alone names neither
        // it nor the id that chose it. The code stays, for callers that tell the cases apart.
        if (error.code() != boost::system::errc::address_in_use)
            throw;
        throw boost::system::system_error(
            error.code(), fmt::format("IpcClient: client id {}: event port {} on {} is taken "
                                      "(another client with this id? give each client an id of "
                                      "its own)",
                                      clientId, Protocol::EventPort(clientId), listenAddress));
    }
}

IpcClientOptions WithReplyWait(std::chrono::milliseconds replyWait)
{
    IpcClientOptions options;
    options.replyWait = replyWait;
    return options;
}

}  // namespace

IpcClient::IpcClient(int clientId, int processId)
    : IpcClient(clientId, processId, IpcClientOptions{})
{
}

IpcClient::IpcClient(int clientId, int processId, std::chrono::milliseconds replyWait)
    : IpcClient(clientId, processId, WithReplyWait(replyWait))
{
}

IpcClient::IpcClient(int clientId, int processId, IpcClientOptions const& options)
    : processId(processId), clientId(clientId), impl(NewEngine(clientId, options))
{
}

IpcClient::~IpcClient()
{
    try {
        impl->Stop();
    } catch (...) {
        // Only a lock that cannot be taken is left to throw; the engine's destructor tries again.
    }
}

bool IpcClient::Start() const
{
    return !impl->RefusesRequest() && impl->Start();
}
bool IpcClient::Stop() const
{
    return impl->Stop();
}

bool IpcClient::Send(std::string const& line, bool waitForReply) const
{
    return impl->Run(SendEntry(line, waitForReply));
}

IpcClientState IpcClient::GetState() const
{
    return impl->State();
}

int IpcClient::GetIpcClientId() const
{
    return clientId;
}
int IpcClient::GetIpcProcessId() const
{
    return processId;
}

bool IpcClient::GetValue(std::string const& key, std::string& value) const
{
    return impl->Run(GetValueOperation(key, &value));
}

bool IpcClient::SetValue(std::string const& key, std::string const& value) const
{
    return impl->Run(SetValueOperation(key, value));
}

bool IpcClient::GetValues(std::map<std::string, std::string>& values) const
{
    return impl->Run(GetValuesOperation(&values));
}

bool IpcClient::SetValues(std::map<std::string, std::string> const& values) const
{
    return impl->Run(SetValuesOperation(values));
}

void IpcClient::Log(int level, std::string const& text) const
{
    impl->Run(LogEntry(level, text));
}

bool IpcClient::Status(int status) const
{
    return impl->Run(StatusEntry(status, clientId, processId));
}

bool IpcClient::GetSyslogConfig(SyslogConfig& config) const
{
    return impl->Run(GetSyslogConfigOperation(&config));
}

bool IpcClient::SetSyslogConfig(SyslogConfig const& config) const
{
    return impl->Run(SetSyslogConfigOperation(config));
}

bool IpcClient::SetDiagLed(LedCode code) const
{
    return impl->Run(DiagLedEntry(code));
}

bool IpcClient::SetTrafficLed() const
{
    return impl->Run(TrafficLedEntry());
}

bool IpcClient::UpdateSystemStateLed() const
{
    return impl->Run(SystemStateLedEntry());
}

void IpcClient::Restart(bool plain)
{
    impl->Run(RestartEntry(plain));
}

bool IpcClient::SetNtpUpdate(bool success)
{
    return impl->Run(NtpUpdateEntry(success));
}

bool IpcClient::GetIpConfig(IpConfig& config)
{
    return impl->Run(GetIpConfigOperation(&config));
}

bool IpcClient::SetIpConfig(IpConfig config)
{
    return impl->Run(SetIpConfigOperation(std::move(config)));
}

bool IpcClient::SetSdCard(SdCardEvent event)
{
    return impl->Run(SdCardEntry(event));
}

bool IpcClient::SetNetCfgState(NetCfgEvent event, std::optional<std::string_view> detail)
{
    return impl->Run(NetCfgStateOperation(event, detail));
}

bool IpcClient::SetTime(QORTIME time)
{
    return impl->Run(SetTimeOperation(time));
}

bool IpcClient::SetConfiguredState(std::string_view configurationName, bool loaded)
{
    return impl->Run(ConfiguredStateEntry(configurationName, loaded));
}

std::uint32_t IpcClient::operator+=(EventHandler const& handler) const
{
    return impl->Subscribe(handler);
}

void IpcClient::operator-=(std::uint32_t id) const
{
    impl->Unsubscribe(id);
}

std::string IpcClient::ValueMapToString(std::map<std::string, std::string> const& values) const
{
    return IpcMessageCreator::ValueMapToString(values);
}

}  // namespace Orva::Ipc
