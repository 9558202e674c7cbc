// The entries of the operation table and the request channel's rules that every request passes:
// request lines from the wire format, the reading of replies, and the failure records.
#include "IpcClient/requests/Operations.h"

#include <string>

#include "IpcClient/protocol/WireFormat.h"
#include "UdpProtocol.h"

namespace Orva::Ipc {

namespace {

// The protocol has no escaping: a ':' or '=' in a key or value, or a line break, would let text
// from elsewhere write settings of its own choosing or shift every value of a reply onto the wrong
// key. Such keys and values are refused before anything is sent.
bool RefusesGetKeys(OperationRecords const& records, char const* function, ValueMap const& keys)
{
    for (auto const& entry : keys) {
        if (!Wire::IsSafeGetKey(entry.first)) {
            records.Write(QorLogLevelError, function, __LINE__,
                          " {} refused key '{}': it holds ':', CR or LF.", function, entry.first);
            return true;
        }
    }
    return false;
}

bool RefusesSetValue(OperationRecords const& records, char const* function, std::string_view key,
                     std::string_view value)
{
    if (Wire::IsSafeSetKey(key) && Wire::IsSafeSetValue(value))
        return false;
    records.Write(QorLogLevelError, function, __LINE__,
                  " {} refused key '{}': key or value holds ':', '=', CR or LF.", function, key);
    return true;
}

// Takes over how a request ended as the operation's own result.
void TakeEnd(AsyncStatus& status, RequestEnd& end)
{
    status.error = end.error;
    status.reply = std::move(end.reply);
}

// The same for the one request of operation `function`: true when it succeeded; a failure of
// the exchange with the server (IsRecordedFailure) gets the record " Send failed.".
bool TakeSuccess(OperationRecords const& records, char const* function, AsyncStatus& status,
                 RequestEnd& end)
{
    TakeEnd(status, end);
    if (status.error == AsyncError::None)
        return true;
    if (IsRecordedFailure(status.error))
        records.Write(QorLogLevelError, function, __LINE__, " Send failed.");
    return false;
}

// Ends the operation before anything is sent.
bool Reject(AsyncStatus& status)
{
    status.error = AsyncError::Rejected;
    return false;
}

// The operation's next request: `framed`, awaiting its reply.
bool Request(OperationRequest& next, std::string&& framed)
{
    next.framed = std::move(framed);
    next.waitForReply = true;
    return true;
}

char const* const IpChangeFailedLine = "@Failed to change network configuration.";

using Failure = LineOperation::Failure;
using Trace = LineOperation::Trace;

}  // namespace

void OperationRecords::WriteFormatted(QorLogLevel level, std::string_view function, int line,
                                      fmt::string_view format, fmt::format_args args) const
{
    // fmt::vformat is compiled into libfmt; formatting into a buffer here would instantiate fmt's
    // whole formatting engine (every argument type, floating point included) in this library.
    std::string text = fmt::format("[{}]", clientId);
    text += fmt::vformat(format, args);
    writer.WriteClientRecord(level, text, function, line);
}

// --- the request channel -------------------------------------------------------------------------

bool FitsOneDatagram(OperationRecords const& records, std::string const& framed)
{
    if (framed.size() <= UdpSender::MaxDatagramSize)
        return true;
    // The system would refuse it, or cut it on the way; either way the server could never answer
    // it as sent. Only its beginning is quoted: the whole would flood the log.
    records.Write(QorLogLevelError, "Send", __LINE__,
                  " Send refused: {} bytes do not fit into one datagram (Command begins '{}').",
                  framed.size(), std::string_view(framed).substr(0, 64));
    return false;
}

RequestEnd JudgeRequest(OperationRecords const& records, std::string const& framed,
                        bool waitForReply, AsyncError error, std::string&& data,
                        MissedReply const* missed)
{
    RequestEnd end;
    end.error = error;
    if (error == AsyncError::None) {
        end.reply = std::move(data);
        if (waitForReply && !Wire::IsSuccessReply(end.reply)) {
            records.Write(QorLogLevelError, "Send", __LINE__,
                          " Send not successful (Command = '{}', Send Result = {}).", framed,
                          end.reply);
            end.error = AsyncError::Refused;
        }
    } else if (error == AsyncError::SendFailed) {
        records.Write(QorLogLevelError, "Send", __LINE__,
                      " Send failed (Command = '{}', Error = {}).", framed, data);
    } else if (error == AsyncError::NotStarted) {
        // Nothing went out: "Send failed" would send the reader looking for a server fault.
        records.Write(QorLogLevelError, "Send", __LINE__,
                      " Not sent: the client is not started; call Start first (Command = '{}').",
                      framed);
    } else if (IsRecordedFailure(error)) {
        // The records below name neither the server nor the wait; a reader of a silent 15 s must
        // learn from the first one that the request went out and nothing came back. A server that
        // sent something runs: asking whether it does would mislead the reader.
        if (error == AsyncError::NoAnswer && missed != nullptr) {
            if (missed->nothingListened)
                records.Write(QorLogLevelError, "Send", __LINE__,
                              " Nothing listens on {} (port unreachable).", missed->server);
            else if (missed->serverHeard)
                records.Write(QorLogLevelError, "Send", __LINE__,
                              " No reply from {} within {} ms: what came from it answered nothing "
                              "(an empty datagram counts as no reply).",
                              missed->server, missed->wait.count());
            else
                records.Write(QorLogLevelError, "Send", __LINE__,
                              " No reply from {} within {} ms (is the server running?).",
                              missed->server, missed->wait.count());
        }
        records.Write(QorLogLevelError, "Send", __LINE__, " Send failed (Command = '{}').", framed);
    }
    return end;
}

bool IsRecordedFailure(AsyncError error)
{
    return error != AsyncError::None && !EndsOperation(error);
}

bool EndsOperation(AsyncError error)
{
    return error == AsyncError::NotStarted || error == AsyncError::Cancelled ||
           error == AsyncError::Stopped || error == AsyncError::Busy;
}

// --- single request lines ------------------------------------------------------------------------

LineOperation::LineOperation(std::string line, char const* function, Failure failure,
                             bool waitForReply, Trace trace)
    : line(std::move(line)), function(function), failure(failure), trace(trace),
      waitForReply(waitForReply)
{
}

bool LineOperation::Advance(OperationRecords const& records, RequestEnd* last,
                            OperationRequest& next)
{
    if (last == nullptr) {
        if (!refusal.empty()) {
            records.Write(QorLogLevelError, function, __LINE__, " {}", refusal);
            return Reject(status);
        }
        if (trace == Trace::Line)
            records.Write(QorLogLevelTrace, function, __LINE__, " {}", line);
        else if (trace == Trace::Function)
            records.Write(QorLogLevelTrace, function, __LINE__, " IpcClient::{} - {}", function,
                          line);
        next.framed = Wire::FrameRequest(line);
        next.waitForReply = waitForReply;
        return true;
    }
    TakeEnd(status, *last);
    if (!IsRecordedFailure(status.error))
        return false;
    switch (failure) {
    case Failure::Nothing: break;
    case Failure::SendFailed:
        records.Write(QorLogLevelError, function, __LINE__, " Send failed.");
        break;
    case Failure::WithMessage:
        records.Write(QorLogLevelError, function, __LINE__, " Send failed. Message = {}", line);
        break;
    case Failure::LogMessage:
        records.Write(QorLogLevelError, function, __LINE__, " Send log message '{}' failed.", line);
        break;
    }
    return false;
}

LineOperation SendEntry(std::string const& line, bool waitForReply)
{
    return {line, "Send", Failure::Nothing, waitForReply};
}

LineOperation LogEntry(int level, std::string const& text)
{
    return {Wire::LogLine(level, text), "Log", Failure::LogMessage};
}

// The ids travel as unsigned numbers: a negative one as its two's complement.
LineOperation StatusEntry(int status, int clientId, int processId)
{
    return {Wire::StatusLine(static_cast<unsigned>(status), static_cast<unsigned>(clientId),
                             static_cast<unsigned>(processId)),
            "Status", Failure::WithMessage};
}

LineOperation DiagLedEntry(LedCode code)
{
    return {Wire::DiagLedLine(static_cast<unsigned>(code)), "SetDiagLed", Failure::WithMessage};
}

LineOperation TrafficLedEntry()
{
    return {Wire::TrafficLedLine(), "SetTrafficLed", Failure::WithMessage};
}

LineOperation SystemStateLedEntry()
{
    return {Wire::SystemStateLedLine(), "UpdateSystemStateLed", Failure::Nothing};
}

LineOperation RestartEntry(bool plain)
{
    return {Wire::RestartLine(plain), "Restart", Failure::Nothing};
}

LineOperation NtpUpdateEntry(bool success)
{
    return {Wire::NtpUpdateLine(success), "SetNtpUpdate", Failure::Nothing, true, Trace::Line};
}

LineOperation SdCardEntry(SdCardEvent event)
{
    return {Wire::SdCardLine(event), "SetSdCard", Failure::Nothing, true, Trace::Function};
}

LineOperation ConfiguredStateEntry(std::string_view configurationName, bool loaded)
{
    LineOperation entry(Wire::ConfiguredStateLine(configurationName, loaded), "SetConfiguredState",
                        Failure::SendFailed);
    // Every client would read a name with ':' as two arguments of the event the server emits.
    if (!Wire::IsSafeField(configurationName))
        entry.Refuse(fmt::format(
            "SetConfiguredState refused configuration name '{}': it holds ':', CR or LF.",
            configurationName));
    return entry;
}

NetCfgStateOperation::NetCfgStateOperation(NetCfgEvent event,
                                           std::optional<std::string_view> detail)
{
    if (auto line = Wire::NetCfgLine(event, detail)) {
        send.emplace(std::move(*line), "SetNetCfgState", Failure::Nothing, true, Trace::Function);
        if (detail && !Wire::IsSafeField(*detail))
            send->Refuse(fmt::format("SetNetCfgState refused detail '{}': it holds ':', CR or LF.",
                                     *detail));
    }
}

bool NetCfgStateOperation::Advance(OperationRecords const& records, RequestEnd* last,
                                   OperationRequest& next)
{
    if (!send)
        return Reject(status);
    if (send->Advance(records, last, next))
        return true;
    status = std::move(send->status);
    return false;
}

// --- values --------------------------------------------------------------------------------------

GetValueOperation::GetValueOperation(std::string_view key, std::string* target)
    : ValueOperation(target), key(key)
{
}

bool GetValueOperation::Advance(OperationRecords const& records, RequestEnd* last,
                                OperationRequest& next)
{
    if (last == nullptr) {
        // Written after the frame prefix at once: the request's one allocation for its text.
        if (Wire::IsSafeGetKey(key))
            return Request(next, Wire::GetValueLine(key, Wire::RequestPrefix));
        records.Write(QorLogLevelError, "GetValue", __LINE__,
                      " GetValue refused key '{}': it holds ':', CR or LF.", key);
        return Reject(status);
    }
    if (!TakeSuccess(records, "GetValue", status, *last))
        return false;
    switch (Wire::ReadSingleValue(status.reply, *target)) {
    case Wire::SingleValueResult::Read: break;
    case Wire::SingleValueResult::NotOk:
        records.Write(QorLogLevelError, "GetValue", __LINE__, " Send result: {}", status.reply);
        status.error = AsyncError::Refused;
        break;
    case Wire::SingleValueResult::NoDelimiter:
        records.Write(QorLogLevelError, "GetValue", __LINE__,
                      " Invalid send result: {}(delimiter 'CRLF' not found)", status.reply);
        status.error = AsyncError::Malformed;
        break;
    case Wire::SingleValueResult::NoFinalDelimiter:
        records.Write(QorLogLevelError, "GetValue", __LINE__,
                      " Invalid send result: {}(final delimiter 'CRLF' not found)", status.reply);
        status.error = AsyncError::Malformed;
        break;
    }
    return false;
}

SetValueOperation::SetValueOperation(std::string_view key, std::string_view value)
    : key(key), value(value)
{
}

bool SetValueOperation::Advance(OperationRecords const& records, RequestEnd* last,
                                OperationRequest& next)
{
    if (last == nullptr) {
        if (RefusesSetValue(records, "SetValue", key, value))
            return Reject(status);
        return Request(next, Wire::SetValueLine(key, value, Wire::RequestPrefix));
    }
    TakeSuccess(records, "SetValue", status, *last);
    return false;
}

GetValuesOperation::GetValuesOperation(ValueMap* target, ValueMap keys) : ValueOperation(target)
{
    if (target == nullptr)
        value = std::move(keys);
}

bool GetValuesOperation::Advance(OperationRecords const& records, RequestEnd* last,
                                 OperationRequest& next)
{
    if (last == nullptr) {
        if (RefusesGetKeys(records, "GetValues", *target))
            return Reject(status);
        // An empty key set still goes out, as "get:", so that the server sees the request.
        return Request(next, target->empty() ? Wire::FrameRequest("get:")
                                             : Wire::GetValuesLine(*target, Wire::RequestPrefix));
    }
    if (!TakeSuccess(records, "GetValues", status, *last))
        return false;
    std::size_t received = 0;
    switch (Wire::ReadValues(status.reply, *target, received)) {
    case Wire::ValuesResult::Read: break;
    case Wire::ValuesResult::NotOk:
        records.Write(QorLogLevelError, "GetValues", __LINE__, " Send result: {}", status.reply);
        status.error = AsyncError::Refused;
        break;
    case Wire::ValuesResult::Short:
    case Wire::ValuesResult::NoDelimiter:
        // A reply with fewer values than keys cannot say which keys it left out: taking it would
        // pass blanks, or values shifted onto the wrong keys, for the server's values.
        records.Write(QorLogLevelError, "GetValues", __LINE__,
                      " Short reply: {} values asked for, {} came.", target->size(), received);
        status.error = AsyncError::ShortReply;
        break;
    case Wire::ValuesResult::EmptyMap: status.error = AsyncError::ShortReply; break;
    }
    return false;
}

SetValuesOperation::SetValuesOperation(ValueMap const& values) : values(values) {}

bool SetValuesOperation::Advance(OperationRecords const& records, RequestEnd* last,
                                 OperationRequest& next)
{
    if (last == nullptr) {
        for (auto const& [key, value] : values) {
            if (RefusesSetValue(records, "SetValues", key, value))
                return Reject(status);
        }
        return Request(next, Wire::SetValuesLine(values, Wire::RequestPrefix));
    }
    TakeSuccess(records, "SetValues", status, *last);
    return false;
}

// --- configuration -------------------------------------------------------------------------------

template <>
ConfigReadOperation<SyslogConfig>::ConfigReadOperation(SyslogConfig* target)
    : ValueOperation(target), function("GetSyslogConfig"), keys(Wire::SyslogConfigKeys()),
      assign(Wire::AssignSyslogConfig)
{
}

template <>
ConfigReadOperation<IpConfig>::ConfigReadOperation(IpConfig* target)
    : ValueOperation(target), function("GetIpConfig"), keys(Wire::IpConfigKeys()),
      assign(Wire::AssignIpConfig)
{
}

template <typename Config>
bool ConfigReadOperation<Config>::Advance(OperationRecords const& records, RequestEnd* last,
                                          OperationRequest& next)
{
    if (read.Advance(records, last, next))
        return true;
    this->status = std::move(read.status);
    if (this->status.Ok())
        assign(keys, *this->target);
    else if (IsRecordedFailure(this->status.error))
        records.Write(QorLogLevelError, function, __LINE__, " Get values failed.");
    return false;
}

template class ConfigReadOperation<SyslogConfig>;
template class ConfigReadOperation<IpConfig>;

SetSyslogConfigOperation::SetSyslogConfigOperation(SyslogConfig const& config)
    : values(Wire::SyslogConfigValues(config))
{
}

bool SetSyslogConfigOperation::Advance(OperationRecords const& records, RequestEnd* last,
                                       OperationRequest& next)
{
    if (write.Advance(records, last, next))
        return true;
    status = std::move(write.status);
    if (IsRecordedFailure(status.error))
        records.Write(QorLogLevelError, "SetSyslogConfig", __LINE__, " Set values failed.");
    return false;
}

SetIpConfigOperation::SetIpConfigOperation(IpConfig config) : config(std::move(config)) {}

void SetIpConfigOperation::StartLog(int level, std::string const& text)
{
    log.emplace(LogEntry(level, text));
    stage = Stage::Log;
}

bool SetIpConfigOperation::Advance(OperationRecords const& records, RequestEnd* last,
                                   OperationRequest& next)
{
    // Each stage hands on to the next within one call when its request has ended, so the next
    // stage starts without a request end of its own.
    for (;;) {
        switch (stage) {
        case Stage::Read:
            if (read.Advance(records, last, next))
                return true;
            last = nullptr;
            status = std::move(read.status);
            if (EndsOperation(status.error))
                return false;
            if (!status.Ok()) {
                records.Write(QorLogLevelError, "SetIpConfig", __LINE__,
                              " Get current IP config failed.");
                StartLog(3, IpChangeFailedLine);
                continue;
            }
            if (records.Active(QorLogLevelTrace))
                records.Write(QorLogLevelTrace, "SetIpConfig", __LINE__, " {}",
                              config.DebugMessage());
            values = Wire::IpConfigValues(config);
            write.emplace(values);
            stage = Stage::Write;
            continue;
        case Stage::Write:
            if (write->Advance(records, last, next))
                return true;
            last = nullptr;
            status = std::move(write->status);
            if (EndsOperation(status.error))
                return false;
            if (!status.Ok()) {
                records.Write(QorLogLevelError, "SetIpConfig", __LINE__, " Set values failed.");
                StartLog(3, IpChangeFailedLine);
                continue;
            }
            // The server's log hears of a change only: a new static address, or the move to DHCP.
            if (!config.dhcp) {
                if (config.ipAddress == current.ipAddress)
                    return false;
                StartLog(6, fmt::format("@IP address changed to {}", config.ipAddress));
            } else {
                if (current.dhcp)
                    return false;
                StartLog(6, "@Network configuration changed to DHCP.");
            }
            continue;
        case Stage::Log:
            // The log line's own failure is recorded by it; the result stays the change's.
            return log->Advance(records, last, next);
        }
        return false;
    }
}

// --- time ----------------------------------------------------------------------------------------

SetTimeOperation::SetTimeOperation(QORTIME const& time)
    : timeText(Wire::TimeText(time)), write(Wire::TimeKey, timeText)
{
}

bool SetTimeOperation::Advance(OperationRecords const& records, RequestEnd* last,
                               OperationRequest& next)
{
    if (!log) {
        if (last == nullptr)
            records.Write(QorLogLevelTrace, "SetTime", __LINE__, "{}", timeText);
        if (write.Advance(records, last, next))
            return true;
        last = nullptr;
        status = std::move(write.status);
        if (EndsOperation(status.error))
            return false;
        // The server's log hears of the outcome either way.
        if (status.Ok()) {
            log.emplace(LogEntry(6, fmt::format("@System time changed to {} by KNX.", timeText)));
        } else {
            records.Write(QorLogLevelError, "SetTime", __LINE__,
                          " Set value \"Time\" failed. Value: {}", timeText);
            log.emplace(
                LogEntry(6, fmt::format("@Failed to change system time to {} by KNX.", timeText)));
        }
    }
    return log->Advance(records, last, next);
}

}  // namespace Orva::Ipc
