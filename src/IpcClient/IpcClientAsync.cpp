// The public client's asynchronous half: the two forms of every asynchronous operation, each
// handing its entry of the operation table to the engine's asynchronous driver.
#include "IpcClient.h"

#include <utility>

#include "IpcClient/IpcClientImpl.h"
#include "IpcClient/requests/AsyncRun.h"
#include "IpcClient/requests/Operations.h"

namespace Orva::Ipc {

// The interface's callback form only forwards to SubmitSend, which IpcClient defines further down.
// The future form goes the same way, so both forms of an operation build the same request, and a
// change to how it is built belongs in the Submit function alone.
AsyncRequest IIpcClient::SendAsync(std::string const& line, bool waitForReply, AsyncCallback<> done,
                                   AsyncOptions const& options) const
{
    return SubmitSend(line, waitForReply, std::move(done), options);
}

// FutureOf supplies the completion callback and hands back the matching future. The AsyncRequest
// from SubmitSend goes to FutureOf and not to the caller, so code that needs the request object
// itself has to use the callback form.
std::future<AsyncResult<>> IIpcClient::SendAsync(std::string const& line, bool waitForReply,
                                                 AsyncOptions const& options) const
{
    // The lambda captures by reference, and what it captures are this function's own parameters,
    // gone once it returns. It therefore has to run inside the FutureOf call and must not be kept
    // for later; the other future forms below rest on the same condition. `void` selects the
    // result without a value, AsyncResult<>.
    return Detail::FutureOf<void>([&](AsyncCallback<> done) {
        return SubmitSend(line, waitForReply, std::move(done), options);
    });
}

// The value arrives through `done`, where the synchronous GetValue writes it into the caller's
// string. No variable of the caller's has to stay alive to receive a late reply.
AsyncRequest IIpcClient::GetValueAsync(std::string const& key, AsyncCallback<std::string> done,
                                       AsyncOptions const& options) const
{
    return SubmitGetValue(key, std::move(done), options);
}

std::future<AsyncResult<std::string>> IIpcClient::GetValueAsync(std::string const& key,
                                                                AsyncOptions const& options) const
{
    // Three types have to agree here: the argument of FutureOf, the AsyncCallback the lambda takes
    // and the AsyncResult in the returned future. Changing what the operation yields means
    // changing them together, along with the Submit function.
    return Detail::FutureOf<std::string>([&](AsyncCallback<std::string> done) {
        return SubmitGetValue(key, std::move(done), options);
    });
}

// Key and value are read through const references and never moved from, so the caller's strings
// are unchanged afterwards.
AsyncRequest IIpcClient::SetValueAsync(std::string const& key, std::string const& value,
                                       AsyncCallback<> done, AsyncOptions const& options) const
{
    return SubmitSetValue(key, value, std::move(done), options);
}

std::future<AsyncResult<>> IIpcClient::SetValueAsync(std::string const& key,
                                                     std::string const& value,
                                                     AsyncOptions const& options) const
{
    return Detail::FutureOf<void>(
        [&](AsyncCallback<> done) { return SubmitSetValue(key, value, std::move(done), options); });
}

// `keys` is taken by value so that it can be moved on into the operation: a temporary travels
// there without a copy of its entries, and a caller passing a named map keeps its own intact.
// GetValues works on a single map of the caller's; here the map that goes in and the map handed to
// `done` are separate objects.
AsyncRequest IIpcClient::GetValuesAsync(std::map<std::string, std::string> keys,
                                        AsyncCallback<std::map<std::string, std::string>> done,
                                        AsyncOptions const& options) const
{
    return SubmitGetValues(std::move(keys), std::move(done), options);
}

std::future<AsyncResult<std::map<std::string, std::string>>>
IIpcClient::GetValuesAsync(std::map<std::string, std::string> keys,
                           AsyncOptions const& options) const
{
    return Detail::FutureOf<std::map<std::string, std::string>>(
        [&](AsyncCallback<std::map<std::string, std::string>> done) {
            // This moves out of `keys` through the reference capture, so the lambda is good for
            // one run only. A second run would submit whatever the first had left in the map, most
            // likely nothing.
            return SubmitGetValues(std::move(keys), std::move(done), options);
        });
}

// Unlike the keys of GetValuesAsync, the map comes by const reference and is passed on without a
// move, so the caller can go on using it.
AsyncRequest IIpcClient::SetValuesAsync(std::map<std::string, std::string> const& values,
                                        AsyncCallback<> done, AsyncOptions const& options) const
{
    return SubmitSetValues(values, std::move(done), options);
}

std::future<AsyncResult<>>
IIpcClient::SetValuesAsync(std::map<std::string, std::string> const& values,
                           AsyncOptions const& options) const
{
    return Detail::FutureOf<void>(
        [&](AsyncCallback<> done) { return SubmitSetValues(values, std::move(done), options); });
}

// Log returns nothing and drops the result of its run. This form does report the outcome, to
// `done`, so it is the one to use when a lost log line matters.
AsyncRequest IIpcClient::LogAsync(int level, std::string const& text, AsyncCallback<> done,
                                  AsyncOptions const& options) const
{
    return SubmitLog(level, text, std::move(done), options);
}

std::future<AsyncResult<>> IIpcClient::LogAsync(int level, std::string const& text,
                                                AsyncOptions const& options) const
{
    return Detail::FutureOf<void>(
        [&](AsyncCallback<> done) { return SubmitLog(level, text, std::move(done), options); });
}

// Only the status is asked for. The client id and process id that belong in the request are
// members of IpcClient, so SubmitStatus adds them.
AsyncRequest IIpcClient::StatusAsync(int status, AsyncCallback<> done,
                                     AsyncOptions const& options) const
{
    return SubmitStatus(status, std::move(done), options);
}

std::future<AsyncResult<>> IIpcClient::StatusAsync(int status, AsyncOptions const& options) const
{
    return Detail::FutureOf<void>(
        [&](AsyncCallback<> done) { return SubmitStatus(status, std::move(done), options); });
}

AsyncRequest IIpcClient::GetSyslogConfigAsync(AsyncCallback<SyslogConfig> done,
                                              AsyncOptions const& options) const
{
    return SubmitGetSyslogConfig(std::move(done), options);
}

// Outcome and configuration come together in one AsyncResult, where GetSyslogConfig returns a bool
// and fills a reference.
std::future<AsyncResult<SyslogConfig>>
IIpcClient::GetSyslogConfigAsync(AsyncOptions const& options) const
{
    return Detail::FutureOf<SyslogConfig>([&](AsyncCallback<SyslogConfig> done) {
        return SubmitGetSyslogConfig(std::move(done), options);
    });
}

AsyncRequest IIpcClient::SetSyslogConfigAsync(SyslogConfig const& config, AsyncCallback<> done,
                                              AsyncOptions const& options) const
{
    return SubmitSetSyslogConfig(config, std::move(done), options);
}

std::future<AsyncResult<>> IIpcClient::SetSyslogConfigAsync(SyslogConfig const& config,
                                                            AsyncOptions const& options) const
{
    return Detail::FutureOf<void>([&](AsyncCallback<> done) {
        return SubmitSetSyslogConfig(config, std::move(done), options);
    });
}

// The code is passed on unchanged, and SubmitSetDiagLed gives it to the same DiagLedEntry as the
// synchronous SetDiagLed does.
AsyncRequest IIpcClient::SetDiagLedAsync(LedCode code, AsyncCallback<> done,
                                         AsyncOptions const& options) const
{
    return SubmitSetDiagLed(code, std::move(done), options);
}

std::future<AsyncResult<>> IIpcClient::SetDiagLedAsync(LedCode code,
                                                       AsyncOptions const& options) const
{
    return Detail::FutureOf<void>(
        [&](AsyncCallback<> done) { return SubmitSetDiagLed(code, std::move(done), options); });
}

// With no argument of its own, this operation has two overloads that differ in `done` alone: a
// call with a callback returns an AsyncRequest, a call without one returns a future.
AsyncRequest IIpcClient::SetTrafficLedAsync(AsyncCallback<> done, AsyncOptions const& options) const
{
    return SubmitSetTrafficLed(std::move(done), options);
}

std::future<AsyncResult<>> IIpcClient::SetTrafficLedAsync(AsyncOptions const& options) const
{
    return Detail::FutureOf<void>(
        [&](AsyncCallback<> done) { return SubmitSetTrafficLed(std::move(done), options); });
}

AsyncRequest IIpcClient::UpdateSystemStateLedAsync(AsyncCallback<> done,
                                                   AsyncOptions const& options) const
{
    return SubmitUpdateSystemStateLed(std::move(done), options);
}

std::future<AsyncResult<>> IIpcClient::UpdateSystemStateLedAsync(AsyncOptions const& options) const
{
    return Detail::FutureOf<void>(
        [&](AsyncCallback<> done) { return SubmitUpdateSystemStateLed(std::move(done), options); });
}

// Restart returns void, so this is the way to learn how the request went. It is also const
// although Restart is not, as are the asynchronous forms that follow: submitting goes through the
// engine behind `impl` and assigns no member of the client.
AsyncRequest IIpcClient::RestartAsync(bool plain, AsyncCallback<> done,
                                      AsyncOptions const& options) const
{
    return SubmitRestart(plain, std::move(done), options);
}

// The future is the only place where the outcome shows up; a caller that discards it knows no more
// than after Restart.
std::future<AsyncResult<>> IIpcClient::RestartAsync(bool plain, AsyncOptions const& options) const
{
    return Detail::FutureOf<void>(
        [&](AsyncCallback<> done) { return SubmitRestart(plain, std::move(done), options); });
}

AsyncRequest IIpcClient::SetNtpUpdateAsync(bool success, AsyncCallback<> done,
                                           AsyncOptions const& options) const
{
    return SubmitSetNtpUpdate(success, std::move(done), options);
}

std::future<AsyncResult<>> IIpcClient::SetNtpUpdateAsync(bool success,
                                                         AsyncOptions const& options) const
{
    return Detail::FutureOf<void>([&](AsyncCallback<> done) {
        return SubmitSetNtpUpdate(success, std::move(done), options);
    });
}

// As with the other getters, the configuration is delivered with the completion, so the caller
// passes no IpConfig to be filled.
AsyncRequest IIpcClient::GetIpConfigAsync(AsyncCallback<IpConfig> done,
                                          AsyncOptions const& options) const
{
    return SubmitGetIpConfig(std::move(done), options);
}

std::future<AsyncResult<IpConfig>> IIpcClient::GetIpConfigAsync(AsyncOptions const& options) const
{
    return Detail::FutureOf<IpConfig>(
        [&](AsyncCallback<IpConfig> done) { return SubmitGetIpConfig(std::move(done), options); });
}

// `config` is moved here into SubmitSetIpConfig and there into the operation, so it should not be
// read after either step.
AsyncRequest IIpcClient::SetIpConfigAsync(IpConfig config, AsyncCallback<> done,
                                          AsyncOptions const& options) const
{
    return SubmitSetIpConfig(std::move(config), std::move(done), options);
}

std::future<AsyncResult<>> IIpcClient::SetIpConfigAsync(IpConfig config,
                                                        AsyncOptions const& options) const
{
    return Detail::FutureOf<void>([&](AsyncCallback<> done) {
        // `config` is captured by reference and moved from, so this lambda too may run just once.
        return SubmitSetIpConfig(std::move(config), std::move(done), options);
    });
}

AsyncRequest IIpcClient::SetSdCardAsync(SdCardEvent event, AsyncCallback<> done,
                                        AsyncOptions const& options) const
{
    return SubmitSetSdCard(event, std::move(done), options);
}

std::future<AsyncResult<>> IIpcClient::SetSdCardAsync(SdCardEvent event,
                                                      AsyncOptions const& options) const
{
    return Detail::FutureOf<void>(
        [&](AsyncCallback<> done) { return SubmitSetSdCard(event, std::move(done), options); });
}

// `detail` is passed on as it came, which keeps "no detail" (nullopt) distinct from a detail that
// is present but empty. The view does not own its text, so the caller's text has to exist at least
// until this call returns.
AsyncRequest IIpcClient::SetNetCfgStateAsync(NetCfgEvent event,
                                             std::optional<std::string_view> detail,
                                             AsyncCallback<> done,
                                             AsyncOptions const& options) const
{
    return SubmitSetNetCfgState(event, detail, std::move(done), options);
}

std::future<AsyncResult<>> IIpcClient::SetNetCfgStateAsync(NetCfgEvent event,
                                                           std::optional<std::string_view> detail,
                                                           AsyncOptions const& options) const
{
    return Detail::FutureOf<void>([&](AsyncCallback<> done) {
        return SubmitSetNetCfgState(event, detail, std::move(done), options);
    });
}

// The time is the one given at the call. Nothing at this level adjusts it for a request that waits
// in the queue before it is sent.
AsyncRequest IIpcClient::SetTimeAsync(QORTIME time, AsyncCallback<> done,
                                      AsyncOptions const& options) const
{
    return SubmitSetTime(time, std::move(done), options);
}

std::future<AsyncResult<>> IIpcClient::SetTimeAsync(QORTIME time, AsyncOptions const& options) const
{
    return Detail::FutureOf<void>(
        [&](AsyncCallback<> done) { return SubmitSetTime(time, std::move(done), options); });
}

// The name is a view into the caller's text, which has to stay valid for the length of this call
// at least; a view into a temporary string that ended earlier would already dangle.
AsyncRequest IIpcClient::SetConfiguredStateAsync(std::string_view configurationName, bool loaded,
                                                 AsyncCallback<> done,
                                                 AsyncOptions const& options) const
{
    return SubmitSetConfiguredState(configurationName, loaded, std::move(done), options);
}

std::future<AsyncResult<>> IIpcClient::SetConfiguredStateAsync(std::string_view configurationName,
                                                               bool loaded,
                                                               AsyncOptions const& options) const
{
    return Detail::FutureOf<void>([&](AsyncCallback<> done) {
        return SubmitSetConfiguredState(configurationName, loaded, std::move(done), options);
    });
}

// MakeAsyncRun takes the callback first and then the arguments for the operation type named in its
// angle brackets. `options` goes to Submit beside the run and is not part of the operation. The
// remaining Submit functions follow this shape.
AsyncRequest IpcClient::SubmitSend(std::string const& line, bool waitForReply, AsyncCallback<> done,
                                   AsyncOptions const& options) const
{
    // The entry is built on the calling thread before Submit is entered, so an exception from
    // building it leaves through this call and does not reach `done`.
    return impl->Submit(MakeAsyncRun<LineOperation>(std::move(done), SendEntry(line, waitForReply)),
                        options);
}

AsyncRequest IpcClient::SubmitGetValue(std::string const& key, AsyncCallback<std::string> done,
                                       AsyncOptions const& options) const
{
    // The null stands where GetValue passes the address of the caller's string. An address kept
    // here could outlive the variable it points to, since this function returns without waiting
    // for the reply.
    return impl->Submit(MakeAsyncRun<GetValueOperation>(std::move(done), key, nullptr), options);
}

AsyncRequest IpcClient::SubmitSetValue(std::string const& key, std::string const& value,
                                       AsyncCallback<> done, AsyncOptions const& options) const
{
    return impl->Submit(MakeAsyncRun<SetValueOperation>(std::move(done), key, value), options);
}

AsyncRequest IpcClient::SubmitGetValues(std::map<std::string, std::string> keys,
                                        AsyncCallback<std::map<std::string, std::string>> done,
                                        AsyncOptions const& options) const
{
    // The order matters: the result pointer comes first, null as in the other getters, and the
    // keys second. GetValues gives the operation just the pointer to its map, so the keys need an
    // argument of their own here.
    return impl->Submit(MakeAsyncRun<GetValuesOperation>(std::move(done), nullptr, std::move(keys)),
                        options);
}

AsyncRequest IpcClient::SubmitSetValues(std::map<std::string, std::string> const& values,
                                        AsyncCallback<> done, AsyncOptions const& options) const
{
    return impl->Submit(MakeAsyncRun<SetValuesOperation>(std::move(done), values), options);
}

AsyncRequest IpcClient::SubmitLog(int level, std::string const& text, AsyncCallback<> done,
                                  AsyncOptions const& options) const
{
    // LineOperation serves the operations described by an entry such as LogEntry; those with a
    // type of their own, such as GetValuesOperation, name that type instead.
    return impl->Submit(MakeAsyncRun<LineOperation>(std::move(done), LogEntry(level, text)),
                        options);
}

AsyncRequest IpcClient::SubmitStatus(int status, AsyncCallback<> done,
                                     AsyncOptions const& options) const
{
    // The ids are those given to the client's constructor. For a client built with id 5 and
    // process id 42, StatusAsync(3, ...) ends in StatusEntry(3, 5, 42), the same entry that
    // Status(3) runs.
    return impl->Submit(
        MakeAsyncRun<LineOperation>(std::move(done), StatusEntry(status, clientId, processId)),
        options);
}

AsyncRequest IpcClient::SubmitGetSyslogConfig(AsyncCallback<SyslogConfig> done,
                                              AsyncOptions const& options) const
{
    // Null again replaces the address of a caller's SyslogConfig; the configuration goes to
    // `done`.
    return impl->Submit(MakeAsyncRun<GetSyslogConfigOperation>(std::move(done), nullptr), options);
}

AsyncRequest IpcClient::SubmitSetSyslogConfig(SyslogConfig const& config, AsyncCallback<> done,
                                              AsyncOptions const& options) const
{
    return impl->Submit(MakeAsyncRun<SetSyslogConfigOperation>(std::move(done), config), options);
}

AsyncRequest IpcClient::SubmitSetDiagLed(LedCode code, AsyncCallback<> done,
                                         AsyncOptions const& options) const
{
    return impl->Submit(MakeAsyncRun<LineOperation>(std::move(done), DiagLedEntry(code)), options);
}

AsyncRequest IpcClient::SubmitSetTrafficLed(AsyncCallback<> done, AsyncOptions const& options) const
{
    return impl->Submit(MakeAsyncRun<LineOperation>(std::move(done), TrafficLedEntry()), options);
}

AsyncRequest IpcClient::SubmitUpdateSystemStateLed(AsyncCallback<> done,
                                                   AsyncOptions const& options) const
{
    return impl->Submit(MakeAsyncRun<LineOperation>(std::move(done), SystemStateLedEntry()),
                        options);
}

AsyncRequest IpcClient::SubmitRestart(bool plain, AsyncCallback<> done,
                                      AsyncOptions const& options) const
{
    // `plain` reaches RestartEntry unchanged, so true and false mean the same here as in Restart.
    return impl->Submit(MakeAsyncRun<LineOperation>(std::move(done), RestartEntry(plain)), options);
}

AsyncRequest IpcClient::SubmitSetNtpUpdate(bool success, AsyncCallback<> done,
                                           AsyncOptions const& options) const
{
    return impl->Submit(MakeAsyncRun<LineOperation>(std::move(done), NtpUpdateEntry(success)),
                        options);
}

AsyncRequest IpcClient::SubmitGetIpConfig(AsyncCallback<IpConfig> done,
                                          AsyncOptions const& options) const
{
    return impl->Submit(MakeAsyncRun<GetIpConfigOperation>(std::move(done), nullptr), options);
}

AsyncRequest IpcClient::SubmitSetIpConfig(IpConfig config, AsyncCallback<> done,
                                          AsyncOptions const& options) const
{
    // The second and last move of `config` in this layer; from here on the operation holds the
    // settings.
    return impl->Submit(MakeAsyncRun<SetIpConfigOperation>(std::move(done), std::move(config)),
                        options);
}

AsyncRequest IpcClient::SubmitSetSdCard(SdCardEvent event, AsyncCallback<> done,
                                        AsyncOptions const& options) const
{
    return impl->Submit(MakeAsyncRun<LineOperation>(std::move(done), SdCardEntry(event)), options);
}

AsyncRequest IpcClient::SubmitSetNetCfgState(NetCfgEvent event,
                                             std::optional<std::string_view> detail,
                                             AsyncCallback<> done,
                                             AsyncOptions const& options) const
{
    // NetCfgStateOperation gets the optional itself and not its text, so the case of a missing
    // detail is left to the operation, just as in SetNetCfgState.
    return impl->Submit(MakeAsyncRun<NetCfgStateOperation>(std::move(done), event, detail),
                        options);
}

AsyncRequest IpcClient::SubmitSetTime(QORTIME time, AsyncCallback<> done,
                                      AsyncOptions const& options) const
{
    return impl->Submit(MakeAsyncRun<SetTimeOperation>(std::move(done), time), options);
}

AsyncRequest IpcClient::SubmitSetConfiguredState(std::string_view configurationName, bool loaded,
                                                 AsyncCallback<> done,
                                                 AsyncOptions const& options) const
{
    // The entry is built from the view while the caller's text is still there, within this call.
    // `loaded` travels beside the name, so marking a configuration as loaded or not loaded takes
    // the same path.
    return impl->Submit(MakeAsyncRun<LineOperation>(
                            std::move(done), ConfiguredStateEntry(configurationName, loaded)),
                        options);
}

}  // namespace Orva::Ipc
