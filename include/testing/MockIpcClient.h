// A GoogleMock double of the client interface, for unit tests of an application's own code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <gmock/gmock.h>

#include "IpcClient.h"

namespace Orva::Ipc::Testing {

// Every operation of IIpcClient as a mock method of the same name. The two subscription operators
// forward to Subscribe and Unsubscribe, and both forms of each asynchronous operation
// (GetValueAsync with a callback or a future) to its Submit method (SubmitGetValue): that is where
// expectations go, with CompleteWith as the action that answers. Thread-safe as GoogleMock is:
// expectations set before the code under test runs, calls from any thread.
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
    // The asynchronous operations: each gets the callback before the options, as its last but one
    // argument.
    // @cond
    MOCK_METHOD(AsyncRequest, SubmitSend,
                (std::string const& line, bool waitForReply, AsyncCallback<> done,
                 AsyncOptions const& options),
                (const, override));
    MOCK_METHOD(AsyncRequest, SubmitGetValue,
                (std::string const& key, AsyncCallback<std::string> done,
                 AsyncOptions const& options),
                (const, override));
    MOCK_METHOD(AsyncRequest, SubmitSetValue,
                (std::string const& key, std::string const& value, AsyncCallback<> done,
                 AsyncOptions const& options),
                (const, override));
    MOCK_METHOD(AsyncRequest, SubmitGetValues,
                ((std::map<std::string, std::string>)keys,
                 (AsyncCallback<std::map<std::string, std::string>>)done,
                 AsyncOptions const& options),
                (const, override));
    MOCK_METHOD(AsyncRequest, SubmitSetValues,
                ((std::map<std::string, std::string> const&)values, AsyncCallback<> done,
                 AsyncOptions const& options),
                (const, override));
    MOCK_METHOD(AsyncRequest, SubmitLog,
                (int level, std::string const& text, AsyncCallback<> done,
                 AsyncOptions const& options),
                (const, override));
    MOCK_METHOD(AsyncRequest, SubmitStatus,
                (int status, AsyncCallback<> done, AsyncOptions const& options), (const, override));
    MOCK_METHOD(AsyncRequest, SubmitGetSyslogConfig,
                (AsyncCallback<SyslogConfig> done, AsyncOptions const& options), (const, override));
    MOCK_METHOD(AsyncRequest, SubmitSetSyslogConfig,
                (SyslogConfig const& config, AsyncCallback<> done, AsyncOptions const& options),
                (const, override));
    MOCK_METHOD(AsyncRequest, SubmitSetDiagLed,
                (LedCode code, AsyncCallback<> done, AsyncOptions const& options),
                (const, override));
    MOCK_METHOD(AsyncRequest, SubmitSetTrafficLed,
                (AsyncCallback<> done, AsyncOptions const& options), (const, override));
    MOCK_METHOD(AsyncRequest, SubmitUpdateSystemStateLed,
                (AsyncCallback<> done, AsyncOptions const& options), (const, override));
    MOCK_METHOD(AsyncRequest, SubmitRestart,
                (bool plain, AsyncCallback<> done, AsyncOptions const& options), (const, override));
    MOCK_METHOD(AsyncRequest, SubmitSetNtpUpdate,
                (bool success, AsyncCallback<> done, AsyncOptions const& options),
                (const, override));
    MOCK_METHOD(AsyncRequest, SubmitGetIpConfig,
                (AsyncCallback<IpConfig> done, AsyncOptions const& options), (const, override));
    MOCK_METHOD(AsyncRequest, SubmitSetIpConfig,
                (IpConfig config, AsyncCallback<> done, AsyncOptions const& options),
                (const, override));
    MOCK_METHOD(AsyncRequest, SubmitSetSdCard,
                (SdCardEvent event, AsyncCallback<> done, AsyncOptions const& options),
                (const, override));
    MOCK_METHOD(AsyncRequest, SubmitSetNetCfgState,
                (NetCfgEvent event, std::optional<std::string_view> detail, AsyncCallback<> done,
                 AsyncOptions const& options),
                (const, override));
    MOCK_METHOD(AsyncRequest, SubmitSetTime,
                (QORTIME time, AsyncCallback<> done, AsyncOptions const& options),
                (const, override));
    MOCK_METHOD(AsyncRequest, SubmitSetConfiguredState,
                (std::string_view configurationName, bool loaded, AsyncCallback<> done,
                 AsyncOptions const& options),
                (const, override));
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

// An action for the Submit methods: completes the request at once with `result`, calling the
// callback the code under test passed, and returns a handle that refers to no request. E.g.
// EXPECT_CALL(client, SubmitGetValue("Hostname", _, _))
//     .WillOnce(CompleteWith(AsyncResult<std::string>{{AsyncError::None, "OK"}, "orva"}));
template <typename Value>
auto CompleteWith(AsyncResult<Value> result)
{
    return [result](auto&&... arguments) {
        auto const all = std::forward_as_tuple(arguments...);
        std::get<sizeof...(arguments) - 2>(all)(result);
        return AsyncRequest();
    };
}

}  // namespace Orva::Ipc::Testing
