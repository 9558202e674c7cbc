// The wire format of the IPC protocol in one place: request lines, the frame, reply reading and the
// value texts of the configuration records. Pure functions on views; nothing here does I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <HostCore.h>

#include "IpcConfig.h"
#include "IpcDeviceCodes.h"
#include "IpcProtocol.h"

namespace Orva::Ipc::Wire {

using ValueMap = std::map<std::string, std::string>;

inline constexpr std::string_view RequestPrefix = Protocol::RequestPrefix;
inline constexpr std::string_view EventPrefix = Protocol::EventPrefix;
inline constexpr char const* ServerAddress = "127.0.0.1";
inline constexpr std::uint16_t ServerPort = Protocol::ServerPort;

// Event reply words.
inline constexpr std::string_view ReplyOk = "OK";
inline constexpr std::string_view ReplyUnhandled = "UNHANDLED";
inline constexpr std::string_view ReplyError = "ERROR";

// Value keys the library itself reads and writes.
inline constexpr char const* TimeKey = "Time";
inline constexpr char const* SyslogActiveKey = "SyslogActive";
inline constexpr char const* SyslogServerAddressKey = "SyslogServerAddress";
inline constexpr char const* SyslogServerPortKey = "SyslogServerPort";
inline constexpr char const* SyslogSeverityKey = "SyslogSeverity";
inline constexpr char const* DhcpKey = "Dhcp";
inline constexpr char const* IpAddressKey = "IpAddress";
inline constexpr char const* SubnetMaskKey = "SubnetMask";
inline constexpr char const* DefaultGatewayKey = "DefaultGateway";
inline constexpr char const* NameServerKey = "NameServer";
inline constexpr char const* NameServer2Key = "NameServer2";

// --- frame and replies -------------------------------------------------------------------------

// RequestPrefix + line, in one allocation.
std::string FrameRequest(std::string_view line);

// A reply counts as success when it begins with "OK" or "UNHANDLED": the rule applications read
// too, so it lives in the public header.
using Protocol::IsSuccessReply;

// Whether `datagram` is itself an answer: it begins with "OK", "UNHANDLED" or "ERROR", with or
// without a text after the word. No event begins so, and the listener answers none of them: an
// answer to an answer meets a peer that answers everything in an exchange without end.
bool IsAnswer(std::string_view datagram);

// Position of the first CR LF at or after `from`, or npos. Never reads past the end.
std::size_t FindCrLf(std::string_view text, std::size_t from);

enum class SingleValueResult
{
    Read,              // the value between the first two CR LF pairs was stored
    NotOk,             // the reply does not begin with "OK"
    NoDelimiter,       // no CR LF at all
    NoFinalDelimiter,  // no CR LF after the first one
};

// Reads the first value of a value reply into `value`; `value` is untouched unless Read.
SingleValueResult ReadSingleValue(std::string_view reply, std::string& value);

enum class ValuesResult
{
    Read,         // every key received a value
    Short,        // fewer values than keys, perhaps none: nothing was assigned
    NotOk,        // the reply does not begin with "OK"
    NoDelimiter,  // no CR LF at all
    EmptyMap,     // nothing was asked
};

// Assigns the reply's values to the map's entries in key order when it carries one for every key
// (more are ignored); otherwise the map is untouched. Keys never change. `received` is set to the
// number of values found, at most one per key.
ValuesResult ReadValues(std::string_view reply, ValueMap& values, std::size_t& received);
ValuesResult ReadValues(std::string_view reply, ValueMap& values);

// --- request lines (without the frame) -----------------------------------------------------------

std::string RegisterLine(int clientId);    // register:<id>:<id + 1900>
std::string UnregisterLine(int clientId);  // unregister:<id>
// The value lines are written after `prefix` into one string of their exact size: the engine
// passes RequestPrefix, so that a value request's datagram takes a single allocation.
std::string GetValueLine(std::string_view key, std::string_view prefix = {});  // get:K
std::string SetValueLine(std::string_view key, std::string_view value,
                         std::string_view prefix = {});  // set:K=V
// get:K1:K2, "get" for an empty map
std::string GetValuesLine(ValueMap const& keys, std::string_view prefix = {});
// set:K1=V1:K2=V2, "set" for an empty map
std::string SetValuesLine(ValueMap const& values, std::string_view prefix = {});
std::string LogLine(int level, std::string_view text);  // log:L:text
std::string StatusLine(unsigned status, unsigned clientId, unsigned processId);
std::string DiagLedLine(unsigned code);
std::string TrafficLedLine();
std::string SystemStateLedLine();
std::string RestartLine(bool plain);  // restart, or restart:system
std::string NtpUpdateLine(bool success);
std::string SdCardLine(SdCardEvent event);
// nullopt for NetCfgEvent::None, which sends nothing.
std::optional<std::string> NetCfgLine(NetCfgEvent event, std::optional<std::string_view> detail);
std::string ConfiguredStateLine(std::string_view configurationName, bool loaded);

// "k1 = v1, k2 = v2"
std::string ValueMapText(ValueMap const& values);

// --- what a key or value may hold, so that it cannot change how the server splits a line ---------

bool IsSafeGetKey(std::string_view key);      // no ':', CR or LF
bool IsSafeSetKey(std::string_view key);      // no ':', '=', CR or LF
bool IsSafeSetValue(std::string_view value);  // no ':', CR or LF
bool IsSafeField(std::string_view text);      // a name or detail text: no ':', CR or LF

// --- value texts of the records ------------------------------------------------------------------

std::string_view BoolText(bool value);      // "true" / "false"
bool ParseBoolText(std::string_view text);  // true only for exactly "true"

ValueMap IpConfigKeys();  // the six keys, empty values
void AssignIpConfig(ValueMap const& values, IpConfig& config);
ValueMap IpConfigValues(IpConfig const& config);  // Dhcp only, or all six for static

ValueMap SyslogConfigKeys();  // the four keys, empty values
void AssignSyslogConfig(ValueMap const& values, SyslogConfig& config);
ValueMap SyslogConfigValues(SyslogConfig const& config);  // severity in signed decimal

// The "Time" value: "%Y-%m-%dT%H+%M+%S", plus "Z" when the time is UTC (flag byte 0).
std::string TimeText(QORTIME const& time);

}  // namespace Orva::Ipc::Wire
