// The codes of the device's signalling operations: LED patterns, SD-card and network events.
#pragma once

#include <cstdint>

#include "OrvaIpcExport.h"

namespace Orva::Ipc {

// Pattern of the diagnostic LED, sent by SetDiagLed as the line "led:0:" plus the pattern's two
// characters. The server's LED driver gives each pattern its meaning. Other values, 0 included,
// send "led:0:" with no pattern.
enum class LedCode : std::int32_t
{
    PatternO = 1,  // "o*"
    PatternS = 2,  // "s*"
    PatternF = 3,  // "f*"
    PatternB = 4,  // "b*"
};

// SD-card events, sent by SetSdCard as "sd:" plus the word. Other values send "sd:unknown".
enum class SdCardEvent : std::int32_t
{
    In = 0,            // "in": a card was inserted
    Out = 1,           // "out": the card was removed
    MountFailed = 2,   // "mount-failed"
    NoFilesystem = 3,  // "no-filesystem"
};

// Network-configuration events, sent by SetNetCfgState as "net:" plus the word. `None` sends
// nothing; other values, negative ones included, send "net:unknown".
enum class NetCfgEvent : std::int32_t
{
    RequestingDhcpAddress = 0,    // "netcfg-requesting-dhcp-address"
    DhcpAddressAcquired = 1,      // "netcfg-dhcp-address-acquired"
    RequestingAutoipAddress = 2,  // "netcfg-requesting-autoip-address"
    AutoipAddressAcquired = 3,    // "netcfg-autoip-address-acquired"
    StaticAddressConfigured = 4,  // "netcfg-static-address-configured"
    Unconfigured = 5,             // "netcfg-unconfigured"
    Unknown = 6,                  // "unknown"
    None = 7,                     // no line: SetNetCfgState returns false at once
};

}  // namespace Orva::Ipc
