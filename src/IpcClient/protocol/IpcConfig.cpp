// Readable one-line descriptions of the configuration records.
#include "IpcConfig.h"

#include "IpcClient/protocol/WireFormat.h"

#include <fmt/format.h>

namespace Orva::Ipc {

namespace {

// Values outside the enumerations are described as the default rather than rejected: the records
// carry whatever the application put in.
std::string_view TimeTypeWord(TimeType type)
{
    switch (type) {
    case timeServer: return "timeServer";
    case timeClient: return "timeClient";
    default: return "timeNone";
    }
}

std::string_view DstTypeWord(DstType type)
{
    return type == dstAuto ? "dstAuto" : "dstNone";
}

}  // namespace

std::string IpConfig::DebugMessage() const
{
    return fmt::format("DHCP = {:s}, IP Address = {:s}, Subnet Mask = {:s}, "
                       "Default Gateway = {:s}, Name Server = {:s}, Name Server 2 = {:s}",
                       Wire::BoolText(dhcp), ipAddress, subnetMask, defaultGateway, nameServer,
                       nameServer2);
}

std::string SyslogConfig::DebugMessage() const
{
    return fmt::format("Active = {:s}, Server Address = {:s}, Server Port = {}, "
                       "Syslog Severity = {}",
                       Wire::BoolText(active), serverAddress, serverPort, severity);
}

std::string NtpConfig::DebugMessage() const
{
    return fmt::format("NTP = {:s}, Server Address = {:s}, Interval = {}", Wire::BoolText(enabled),
                       serverAddress, interval);
}

std::string TimeConfig::DebugMessage() const
{
    return fmt::format("Time Type = {:s}, Time Zone ID = {}, DST Type = {:s}",
                       TimeTypeWord(timeType), timeZoneId, DstTypeWord(dstType));
}

}  // namespace Orva::Ipc
