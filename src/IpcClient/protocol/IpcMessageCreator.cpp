// Public builders of raw request lines; each delegates to the wire format so that every line is
// written in one place.
#include "IpcMessageCreator.h"

#include "IpcClient/protocol/WireFormat.h"

namespace Orva::Ipc {

std::string IpcMessageCreator::Message_GetValue(std::string const& key)
{
    return Wire::GetValueLine(key);
}

std::string IpcMessageCreator::Message_SetValue(std::string const& key, std::string const& value)
{
    return Wire::SetValueLine(key, value);
}

std::string IpcMessageCreator::Message_GetValues(ValueMap const& keys)
{
    return Wire::GetValuesLine(keys);
}

std::string IpcMessageCreator::Message_SetValues(ValueMap const& values)
{
    return Wire::SetValuesLine(values);
}

std::string IpcMessageCreator::Message_Log(int level, std::string const& text)
{
    return Wire::LogLine(level, text);
}

std::string IpcMessageCreator::Message_Status(unsigned status, unsigned clientId,
                                              unsigned processId)
{
    return Wire::StatusLine(status, clientId, processId);
}

std::string IpcMessageCreator::Message_SetDiagLed(unsigned code)
{
    return Wire::DiagLedLine(code);
}

std::string IpcMessageCreator::Message_SetTrafficLed()
{
    return Wire::TrafficLedLine();
}

std::string IpcMessageCreator::Message_UpdateSystemStateLed()
{
    return Wire::SystemStateLedLine();
}

std::string IpcMessageCreator::Message_GetSyslogConfig()
{
    return Wire::GetValuesLine(Wire::SyslogConfigKeys());
}

std::string IpcMessageCreator::Message_SetSyslogConfig(bool active, std::string const& address,
                                                       unsigned short port, unsigned short severity)
{
    // The record's values are written with a signed severity; an unsigned short reads the same
    // either way, so the creator and the client share the keys and texts.
    SyslogConfig const config{active, address, port, severity};
    return Wire::SetValuesLine(Wire::SyslogConfigValues(config));
}

std::string IpcMessageCreator::ValueMapToString(ValueMap const& values)
{
    return Wire::ValueMapText(values);
}

}  // namespace Orva::Ipc
