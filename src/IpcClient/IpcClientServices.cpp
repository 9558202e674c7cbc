// The device services of the client engine: values, IP and syslog configuration, signalling and
// system time, each built from the wire format's lines and the request channel.
#include "IpcClient/IpcClientImpl.h"

#include "IpcMessageCreator.h"

namespace Orva::Ipc {

// --- values --------------------------------------------------------------------------------------
//
// The protocol has no escaping: a ':' or '=' in a key or value, or a line break, would let text
// from elsewhere write settings of its own choosing or shift every value of a reply onto the wrong
// key. Such keys and values are refused before anything is sent.

bool IpcClient::Impl::GetValue(std::string_view key, std::string& value)
{
    // Unlike the check in SetValue, this one lets '=' through: a get line carries no key=value
    // pair that it could split.
    if (!Wire::IsSafeGetKey(key)) {
        Record(QorLogLevelError, "GetValue", __LINE__,
               " GetValue refused key '{}': it holds ':', CR or LF.", key);
        return false;
    }

    // Starts as NotOk so that the call can succeed only if the handler below has run and read a
    // value.
    auto result = Wire::SingleValueResult::NotOk;
    std::string const framed = Wire::GetValueLine(key, Wire::RequestPrefix);
    // The handler writes to this frame's locals and to the caller's string, so it must have
    // finished when ExchangeFramed returns. ReadSingleValue assigns `value` only when it returns
    // Read; on any other outcome the caller keeps its old text.
    bool const sent = ExchangeFramed(framed, true, [&](std::string_view reply) {
        result = Wire::ReadSingleValue(reply, value);
        RecordValueReply(result, reply);
    });
    // A completed exchange and a usable reply are judged apart: here only the exchange is checked,
    // and the reply's own verdict follows in `result`.
    if (!sent) {
        Record(QorLogLevelError, "GetValue", __LINE__, " Send failed.");
        return false;
    }
    return result == Wire::SingleValueResult::Read;
}

// Records why a reply gave no value, under GetValue's name, and leaves the result alone.
// NoDelimiter means that the status line has no CR LF; NoFinalDelimiter means that the value line
// after it is not closed by one.
void IpcClient::Impl::RecordValueReply(Wire::SingleValueResult result, std::string_view reply) const
{
    switch (result) {
    case Wire::SingleValueResult::Read: break;
    case Wire::SingleValueResult::NotOk:
        Record(QorLogLevelError, "GetValue", __LINE__, " Send result: {}", reply);
        break;
    case Wire::SingleValueResult::NoDelimiter:
        Record(QorLogLevelError, "GetValue", __LINE__,
               " Invalid send result: {}(delimiter 'CRLF' not found)", reply);
        break;
    case Wire::SingleValueResult::NoFinalDelimiter:
        Record(QorLogLevelError, "GetValue", __LINE__,
               " Invalid send result: {}(final delimiter 'CRLF' not found)", reply);
        break;
    }
}

bool IpcClient::Impl::SetValue(std::string_view key, std::string_view value)
{
    // '=' is refused in the key only: "a=b" passes as a value but not as a key.
    if (!Wire::IsSafeSetKey(key) || !Wire::IsSafeSetValue(value)) {
        Record(QorLogLevelError, "SetValue", __LINE__,
               " SetValue refused key '{}': key or value holds ':', '=', CR or LF.", key);
        return false;
    }
    // The empty handler drops the reply text, so the result is that of ExchangeFramed alone.
    bool const sent = ExchangeFramed(Wire::SetValueLine(key, value, Wire::RequestPrefix), true,
                                     [](std::string_view) {});
    if (!sent)
        Record(QorLogLevelError, "SetValue", __LINE__, " Send failed.");
    return sent;
}

// The map is both question and answer: its keys form the request and its values are overwritten
// from the reply, matched by position in key order. On failure the map stays as it was, because
// ReadValues counts the values before it assigns the first.
bool IpcClient::Impl::GetValues(std::map<std::string, std::string>& values)
{
    for (auto const& entry : values) {
        if (!Wire::IsSafeGetKey(entry.first)) {
            Record(QorLogLevelError, "GetValues", __LINE__,
                   " GetValues refused key '{}': it holds ':', CR or LF.", entry.first);
            return false;
        }
    }

    // An empty key set still goes out, as "get:", so that the server sees the request.
    std::string const framed = values.empty() ? Wire::FrameRequest("get:")
                                              : Wire::GetValuesLine(values, Wire::RequestPrefix);
    auto result = Wire::ValuesResult::NotOk;
    // For keys A and B the request is "get:A:B". A reply with one complete value line gives
    // received = 1, less than 2, hence Short, and neither entry changes.
    bool const sent = ExchangeFramed(framed, true, [&](std::string_view reply) {
        std::size_t received = 0;
        result = Wire::ReadValues(reply, values, received);
        if (result == Wire::ValuesResult::NotOk) {
            Record(QorLogLevelError, "GetValues", __LINE__, " Send result: {}", reply);
        } else if (result == Wire::ValuesResult::Short ||
                   result == Wire::ValuesResult::NoDelimiter) {
            // A reply with fewer values than keys cannot say which keys it left out: taking it
            // would pass blanks, or values shifted onto the wrong keys, for the server's values.
            Record(QorLogLevelError, "GetValues", __LINE__,
                   " Short reply: {} values asked for, {} came.", values.size(), received);
        }
    });
    if (!sent) {
        Record(QorLogLevelError, "GetValues", __LINE__, " Send failed.");
        return false;
    }
    // An empty map ends as EmptyMap at best, so the call returns false even when the exchange went
    // well.
    return result == Wire::ValuesResult::Read;
}

bool IpcClient::Impl::SetValues(std::map<std::string, std::string> const& values)
{
    // The whole map is checked first, because it leaves as one line: {A=1, B=2} becomes
    // "set:A=1:B=2". One bad pair refuses them all, so no part of the set is sent.
    for (auto const& [key, value] : values) {
        if (!Wire::IsSafeSetKey(key) || !Wire::IsSafeSetValue(value)) {
            Record(QorLogLevelError, "SetValues", __LINE__,
                   " SetValues refused key '{}': key or value holds ':', '=', CR or LF.", key);
            return false;
        }
    }
    bool const sent = ExchangeFramed(Wire::SetValuesLine(values, Wire::RequestPrefix), true,
                                     [](std::string_view) {});
    if (!sent)
        Record(QorLogLevelError, "SetValues", __LINE__, " Send failed.");
    return sent;
}

// --- signalling ----------------------------------------------------------------------------------

void IpcClient::Impl::Log(int level, std::string const& text)
{
    // Send is given the bare line, whereas the callers of ExchangeFramed put the request prefix in
    // front themselves.
    std::string const line = IpcMessageCreator::Message_Log(level, text);
    if (!Send(line, true))
        Record(QorLogLevelError, "Log", __LINE__, " Send log message '{}' failed.", line);
}

bool IpcClient::Impl::Status(int status)
{
    // The line takes unsigned numbers, so a negative status wraps: with a 32-bit int, -1 goes out
    // as 4294967295.
    std::string const line = IpcMessageCreator::Message_Status(static_cast<unsigned>(status),
                                                               static_cast<unsigned>(clientId),
                                                               static_cast<unsigned>(processId));
    bool const sent = Send(line, true);
    if (!sent)
        Record(QorLogLevelError, "Status", __LINE__, " Send failed. Message = {}", line);
    return sent;
}

bool IpcClient::Impl::SetDiagLed(LedCode code)
{
    // Codes 1 to 4 have a pattern; any other code is still sent, as "led:0:" with nothing after
    // the last colon.
    std::string const line = IpcMessageCreator::Message_SetDiagLed(static_cast<unsigned>(code));
    bool const sent = Send(line, true);
    if (!sent)
        Record(QorLogLevelError, "SetDiagLed", __LINE__, " Send failed. Message = {}", line);
    return sent;
}

bool IpcClient::Impl::SetTrafficLed()
{
    std::string const line = IpcMessageCreator::Message_SetTrafficLed();
    bool const sent = Send(line, true);
    if (!sent)
        Record(QorLogLevelError, "SetTrafficLed", __LINE__, " Send failed. Message = {}", line);
    return sent;
}

bool IpcClient::Impl::SetConfiguredState(std::string_view configurationName, bool loaded)
{
    // An empty name drops its field together with the colon, leaving
    // "emitevent:configurationLoaded" or its unloaded counterpart.
    bool const sent = Send(Wire::ConfiguredStateLine(configurationName, loaded), true);
    if (!sent)
        Record(QorLogLevelError, "SetConfiguredState", __LINE__, " Send failed.");
    return sent;
}

bool IpcClient::Impl::SetNtpUpdate(bool success)
{
    std::string const line = Wire::NtpUpdateLine(success);
    // Traced before the send, so the line shows up even if the send fails; that failure is
    // reported here only by the return value.
    Record(QorLogLevelTrace, "SetNtpUpdate", __LINE__, " {}", line);
    return Send(line, true);
}

bool IpcClient::Impl::SetSdCard(SdCardEvent event)
{
    std::string const line = Wire::SdCardLine(event);
    Record(QorLogLevelTrace, "SetSdCard", __LINE__, " IpcClient::SetSdCard - {}", line);
    return Send(line, true);
}

bool IpcClient::Impl::SetNetCfgState(NetCfgEvent event, std::optional<std::string_view> detail)
{
    // NetCfgEvent::None has no line: nothing is sent or recorded, and the caller gets false.
    std::optional<std::string> const line = Wire::NetCfgLine(event, detail);
    if (!line)
        return false;
    Record(QorLogLevelTrace, "SetNetCfgState", __LINE__, " IpcClient::SetNetCfgState - {}", *line);
    return Send(*line, true);
}

// --- configuration -------------------------------------------------------------------------------

bool IpcClient::Impl::GetSyslogConfig(SyslogConfig& config)
{
    // The key set comes with blank values for GetValues to fill. `config` is assigned only after a
    // complete reply, so a failed call leaves it untouched.
    auto values = Wire::SyslogConfigKeys();
    if (!GetValues(values)) {
        Record(QorLogLevelError, "GetSyslogConfig", __LINE__, " Get values failed.");
        return false;
    }
    Wire::AssignSyslogConfig(values, config);
    return true;
}

bool IpcClient::Impl::SetSyslogConfig(SyslogConfig const& config)
{
    // SetValues refuses a value with ':', so a server address in IPv6 notation fails here before
    // anything is sent.
    bool const written = SetValues(Wire::SyslogConfigValues(config));
    if (!written)
        Record(QorLogLevelError, "SetSyslogConfig", __LINE__, " Set values failed.");
    return written;
}

bool IpcClient::Impl::GetIpConfig(IpConfig& config)
{
    auto values = Wire::IpConfigKeys();
    if (!GetValues(values)) {
        Record(QorLogLevelError, "GetIpConfig", __LINE__, " Get values failed.");
        return false;
    }
    Wire::AssignIpConfig(values, config);
    return true;
}

bool IpcClient::Impl::SetIpConfig(IpConfig&& config)
{
    static std::string const failureLine = "@Failed to change network configuration.";

    // Read before the write, since afterwards the old address and DHCP state could no longer be
    // compared. If this read fails, nothing is written.
    IpConfig current;
    if (!GetIpConfig(current)) {
        Record(QorLogLevelError, "SetIpConfig", __LINE__, " Get current IP config failed.");
        Log(3, failureLine);
        return false;
    }

    // Tested first to spare the formatting in DebugMessage when tracing is off.
    if (QorLoggingStateIsActive(QorLogLevelTrace))
        Record(QorLogLevelTrace, "SetIpConfig", __LINE__, " {}", config.DebugMessage());

    // Under DHCP only the DHCP key is sent; the static fields of `config` are left out.
    if (!SetValues(Wire::IpConfigValues(config))) {
        Record(QorLogLevelError, "SetIpConfig", __LINE__, " Set values failed.");
        Log(3, failureLine);
        return false;
    }

    // Only a new static address or a switch to DHCP is announced. A changed subnet mask alone, or
    // DHCP staying on, succeeds without a message.
    if (!config.dhcp) {
        if (config.ipAddress != current.ipAddress)
            Log(6, "@IP address changed to " + config.ipAddress);
    } else if (!current.dhcp) {
        Log(6, "@Network configuration changed to DHCP.");
    }
    return true;
}

// --- time ----------------------------------------------------------------------------------------

bool IpcClient::Impl::SetTime(QORTIME time)
{
    // The text has '+' between hours, minutes and seconds, as in 12+30+00, so it passes SetValue's
    // check, which would refuse ':'.
    std::string const timeText = Wire::TimeText(time);
    Record(QorLogLevelTrace, "SetTime", __LINE__, "{}", timeText);

    bool const written = SetValue(Wire::TimeKey, timeText);
    std::string outcome;
    if (written) {
        outcome = "@System time changed to " + timeText + " by KNX.";
    } else {
        Record(QorLogLevelError, "SetTime", __LINE__, " Set value \"Time\" failed. Value: {}",
               timeText);
        outcome = "@Failed to change system time to " + timeText + " by KNX.";
    }
    // Sent once the write has ended, for success and failure alike; whether this message gets
    // through does not affect the result.
    Log(6, outcome);
    return written;
}

}  // namespace Orva::Ipc
