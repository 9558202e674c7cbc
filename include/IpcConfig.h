// Configuration records of the device: IP, syslog, NTP and time settings, each with a readable
// one-line description.
#pragma once

#include <cstdint>
#include <string>

#include "OrvaIpcExport.h"

namespace Orva::Ipc {

// Network settings. The address texts are carried as they are, never parsed.
struct ORVA_IPC_API IpConfig
{
    bool dhcp = false;
    std::string ipAddress;
    std::string subnetMask;
    std::string defaultGateway;  // empty means none
    std::string nameServer;
    std::string nameServer2;

    // "DHCP = true, IP Address = ..., Name Server 2 = ..."
    std::string DebugMessage() const;
};

// Syslog settings.
struct ORVA_IPC_API SyslogConfig
{
    bool active = false;
    std::string serverAddress;
    std::uint16_t serverPort = 0;
    std::uint32_t severity = 0;

    // "Active = true, Server Address = ..., Server Port = 514, Syslog Severity = 7"
    std::string DebugMessage() const;
};

// NTP settings; the library only describes them.
struct ORVA_IPC_API NtpConfig
{
    bool enabled = false;
    std::string serverAddress;
    std::int64_t interval = 0;

    // "NTP = true, Server Address = 10.0.0.1, Interval = 3600"
    std::string DebugMessage() const;
};

// How the device takes part in time distribution.
enum TimeType : std::int32_t
{
    timeNone = 0,
    timeServer = 1,
    timeClient = 2,
};

// How daylight saving time is handled.
enum DstType : std::int32_t
{
    dstNone = 0,
    dstAuto = 1,
};

// Time settings; `timeZoneId` is a key of the time-zone catalogue (TimeZones.h).
struct ORVA_IPC_API TimeConfig
{
    TimeType timeType = timeNone;
    int timeZoneId = 0;
    DstType dstType = dstNone;

    // "Time Type = timeClient, Time Zone ID = 110, DST Type = dstAuto"
    std::string DebugMessage() const;
};

}  // namespace Orva::Ipc
