// A GoogleMock double of the client interface, for unit tests of an application's own code.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <gmock/gmock.h>

#include "IpcClient.h"

namespace Orva::Ipc::Testing {

// Every operation of IIpcClient as a mock method of the same name. The two subscription operators
// forward to Subscribe and Unsubscribe, which is where expectations go. Thread-safe as GoogleMock
// is: expectations set before the code under test runs, calls from any thread.
class MockIpcClient : public IIpcClient
{
public:
    // The mock methods are those of IIpcClient, one for one; the reference leaves them out.
    // @cond
    MOCK_METHOD(bool, Start, (), (const, override));
    MOCK_METHOD(bool, Stop, (), (const, override));
    MOCK_METHOD(bool, Send, (std::string const& line, bool waitForReply), (const, override));
    MOCK_METHOD(int, GetIpcClientId, (), (const, override));
    MOCK_METHOD(int, GetIpcProcessId, (), (const, override));
    MOCK_METHOD(bool, GetValue, (std::string const& key, std::string& value), (const, override));
    MOCK_METHOD(bool, SetValue, (std::string const& key, std::string const& value),
                (const, override));
    MOCK_METHOD(bool, GetValues, ((std::map<std::string, std::string>&)values), (const, override));
    MOCK_METHOD(bool, SetValues, ((std::map<std::string, std::string> const&)values),
                (const, override));
    MOCK_METHOD(void, Log, (int level, std::string const& text), (const, override));
    MOCK_METHOD(bool, Status, (int status), (const, override));
    MOCK_METHOD(bool, GetSyslogConfig, (SyslogConfig & config), (const, override));
    MOCK_METHOD(bool, SetSyslogConfig, (SyslogConfig const& config), (const, override));
    MOCK_METHOD(bool, SetDiagLed, (LedCode code), (const, override));
    MOCK_METHOD(bool, SetTrafficLed, (), (const, override));
    MOCK_METHOD(bool, UpdateSystemStateLed, (), (const, override));
    MOCK_METHOD(void, Restart, (bool plain), (override));
    MOCK_METHOD(bool, SetNtpUpdate, (bool success), (override));
    MOCK_METHOD(bool, GetIpConfig, (IpConfig & config), (override));
    MOCK_METHOD(bool, SetIpConfig, (IpConfig config), (override));
    MOCK_METHOD(bool, SetSdCard, (SdCardEvent event), (override));
    MOCK_METHOD(bool, SetNetCfgState, (NetCfgEvent event, std::optional<std::string_view> detail),
                (override));
    MOCK_METHOD(bool, SetTime, (QORTIME time), (override));
    MOCK_METHOD(bool, SetConfiguredState, (std::string_view configurationName, bool loaded),
                (override));
    // @endcond
    // Called by operator+=; set expectations on subscriptions here.
    MOCK_METHOD(std::uint32_t, Subscribe, (EventHandler const& handler), (const));
    // Called by operator-=.
    MOCK_METHOD(void, Unsubscribe, (std::uint32_t id), (const));

    std::uint32_t operator+=(EventHandler const& handler) const override
    {
        return Subscribe(handler);
    }
    void operator-=(std::uint32_t id) const override { Unsubscribe(id); }
};

}  // namespace Orva::Ipc::Testing
