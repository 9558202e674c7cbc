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
    bool dhcp = false;           // the address comes from DHCP; the fields below are then not sent
    std::string ipAddress;       // "192.168.1.10"
    std::string subnetMask;      // "255.255.255.0"
    std::string defaultGateway;  // empty means none
    std::string nameServer;      // first name server
    std::string nameServer2;     // second name server, may be empty

    // "DHCP = true, IP Address = ..., Name Server 2 = ..."
    std::string DebugMessage() const;
};

// Syslog settings.
struct ORVA_IPC_API SyslogConfig
{
    bool active = false;           // records are sent to the syslog server
    std::string serverAddress;     // the server's address text
    std::uint16_t serverPort = 0;  // usually 514
    std::uint32_t severity = 0;    // syslog severity level, 0 (emergency) to 7 (debug)

    // "Active = true, Server Address = ..., Server Port = 514, Syslog Severity = 7"
    std::string DebugMessage() const;
};

// NTP settings; the library only describes them.
struct ORVA_IPC_API NtpConfig
{
    bool enabled = false;       // the device sets its clock by NTP
    std::string serverAddress;  // the NTP server's address text
    std::int64_t interval = 0;  // seconds between updates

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
    TimeType timeType = timeNone;  // the device's part in time distribution
    int timeZoneId = 0;            // identifier in the time-zone catalogue
    DstType dstType = dstNone;     // daylight saving time handling

    // "Time Type = timeClient, Time Zone ID = 110, DST Type = dstAuto"
    std::string DebugMessage() const;
};

}  // namespace Orva::Ipc
