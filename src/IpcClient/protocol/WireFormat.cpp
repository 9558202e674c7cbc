// The wire format of the IPC protocol: every request line, the frame, how replies are read, and the
// value texts of the configuration records.
#include "IpcClient/protocol/WireFormat.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <limits>

namespace Orva::Ipc::Wire {

namespace {

bool StartsWith(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The value of `key`, or the empty text when the map lacks it, so that a record member whose value
// the reply did not carry converts exactly like an empty value.
std::string const& ValueOf(ValueMap const& values, char const* key)
{
    static std::string const empty;
    auto entry = values.find(key);
    return entry == values.end() ? empty : entry->second;
}

// A map of `keys` with empty values: the keys a get of a configuration asks for. Built in a loop,
// not from pairs written out, which the compiler would construct one by one inline.
ValueMap KeysOnly(std::initializer_list<char const*> keys)
{
    ValueMap values;
    for (char const* key : keys)
        values.emplace(key, std::string());
    return values;
}

// strtol in base 10, saturated to the 32-bit range. long may be 64 bits, and a plain narrowing of
// its result would turn an overflowing text into an arbitrary value instead of the nearest limit.
std::int32_t ParseInt32(std::string const& text)
{
    long value = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<std::int32_t>(std::clamp<long>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// --- frame and replies ---------------------------------------------------------------------------

std::string FrameRequest(std::string_view line)
{
    std::string datagram;
    datagram.reserve(RequestPrefix.size() + line.size());
    datagram.append(RequestPrefix).append(line);
    return datagram;
}

bool IsAnswer(std::string_view datagram)
{
    return IsSuccessReply(datagram) || datagram.substr(0, ReplyError.size()) == ReplyError;
}

std::size_t FindCrLf(std::string_view text, std::size_t from)
{
    return text.find("\r\n", from);
}

SingleValueResult ReadSingleValue(std::string_view reply, std::string& value)
{
    if (!StartsWith(reply, ReplyOk))
        return SingleValueResult::NotOk;

    // The rest of the first line is a status text that nobody reads; the value is the second line.
    std::size_t const k = FindCrLf(reply, 0);
    if (k == std::string_view::npos)
        return SingleValueResult::NoDelimiter;

    std::size_t const s = k + 2;
    if (s > reply.size() - 2)
        return SingleValueResult::NoFinalDelimiter;
    std::size_t const j = FindCrLf(reply, s);
    if (j == std::string_view::npos)
        return SingleValueResult::NoFinalDelimiter;

    value.assign(reply.substr(s, j - s));
    return SingleValueResult::Read;
}

ValuesResult ReadValues(std::string_view reply, ValueMap& values, std::size_t& received)
{
    received = 0;
    if (!StartsWith(reply, ReplyOk))
        return ValuesResult::NotOk;
    std::size_t const first = FindCrLf(reply, 0);
    if (first == std::string_view::npos)
        return ValuesResult::NoDelimiter;
    if (values.empty())
        return ValuesResult::EmptyMap;

    // The end of the value that starts after the CR LF at `k`, or npos.
    auto const valueEnd = [reply](std::size_t k) {
        std::size_t const s = k + 2;
        return s > reply.size() - 2 ? std::string_view::npos : FindCrLf(reply, s);
    };
    // Counted before anything is assigned: a short reply must leave the map as it was, not mix
    // fresh values with old ones under the keys it never reached.
    for (std::size_t k = first; received < values.size(); ++received) {
        k = valueEnd(k);
        if (k == std::string_view::npos)
            break;
    }
    if (received < values.size())
        return ValuesResult::Short;

    // The server does not repeat the keys: the n-th value belongs to the n-th key in map order.
    std::size_t k = first;
    for (auto& entry : values) {
        std::size_t const j = valueEnd(k);
        entry.second.assign(reply.substr(k + 2, j - k - 2));
        k = j;
    }
    return ValuesResult::Read;
}

ValuesResult ReadValues(std::string_view reply, ValueMap& values)
{
    std::size_t received = 0;
    return ReadValues(reply, values, received);
}

// --- request lines -------------------------------------------------------------------------------

std::string RegisterLine(int clientId)
{
    // The port goes out as the plain sum, not as the 16-bit port the listener binds; 64 bits keep
    // the sum exact for every int.
    return fmt::format("register:{}:{}", clientId,
                       static_cast<std::int64_t>(clientId) + Protocol::EventPortBase);
}

std::string UnregisterLine(int clientId)
{
    return fmt::format("unregister:{}", clientId);
}

std::string GetValueLine(std::string_view key, std::string_view prefix)
{
    std::string line;
    line.reserve(prefix.size() + 4 + key.size());
    line.append(prefix).append("get:").append(key);
    return line;
}

std::string SetValueLine(std::string_view key, std::string_view value, std::string_view prefix)
{
    std::string line;
    line.reserve(prefix.size() + 5 + key.size() + value.size());
    line.append(prefix).append("set:").append(key).append(1, '=').append(value);
    return line;
}

std::string GetValuesLine(ValueMap const& keys, std::string_view prefix)
{
    std::size_t size = prefix.size() + 3;
    for (auto const& entry : keys)
        size += 1 + entry.first.size();

    std::string line;
    line.reserve(size);
    line.append(prefix).append("get");
    for (auto const& entry : keys)
        line.append(1, ':').append(entry.first);
    return line;
}

std::string SetValuesLine(ValueMap const& values, std::string_view prefix)
{
    std::size_t size = prefix.size() + 3;
    for (auto const& [key, value] : values)
        size += 2 + key.size() + value.size();

    std::string line;
    line.reserve(size);
    line.append(prefix).append("set");
    for (auto const& [key, value] : values)
        line.append(1, ':').append(key).append(1, '=').append(value);
    return line;
}

std::string LogLine(int level, std::string_view text)
{
    return fmt::format("log:{}:{}", level, text);
}

std::string StatusLine(unsigned status, unsigned clientId, unsigned processId)
{
    return fmt::format("status:{}:{}:{}", status, clientId, processId);
}

std::string DiagLedLine(unsigned code)
{
    std::string_view pattern;
    switch (code) {
    case 1: pattern = "o*"; break;
    case 2: pattern = "s*"; break;
    case 3: pattern = "f*"; break;
    case 4: pattern = "b*"; break;
    default: break;  // no pattern
    }
    return fmt::format("led:0:{}", pattern);
}

std::string TrafficLedLine()
{
    return "emitevent:dataTraffic";
}

std::string SystemStateLedLine()
{
    return "emitevent:updateSystemStateLed";
}

std::string RestartLine(bool plain)
{
    return plain ? "restart" : "restart:system";
}

std::string NtpUpdateLine(bool success)
{
    return fmt::format("ntp:update:{}", success ? "success" : "failure");
}

std::string SdCardLine(SdCardEvent event)
{
    // Compared unsigned, so that a negative value falls to "unknown" with the large ones.
    std::string_view word = "unknown";
    switch (static_cast<std::uint32_t>(event)) {
    case 0: word = "in"; break;
    case 1: word = "out"; break;
    case 2: word = "mount-failed"; break;
    case 3: word = "no-filesystem"; break;
    default: break;
    }
    return fmt::format("sd:{}", word);
}

std::optional<std::string> NetCfgLine(NetCfgEvent event, std::optional<std::string_view> detail)
{
    if (event == NetCfgEvent::None)
        return std::nullopt;

    std::string_view word = "unknown";
    switch (static_cast<std::uint32_t>(event)) {
    case 0: word = "netcfg-requesting-dhcp-address"; break;
    case 1: word = "netcfg-dhcp-address-acquired"; break;
    case 2: word = "netcfg-requesting-autoip-address"; break;
    case 3: word = "netcfg-autoip-address-acquired"; break;
    case 4: word = "netcfg-static-address-configured"; break;
    case 5: word = "netcfg-unconfigured"; break;
    default: break;
    }
    // A present but empty detail still gets its field, so that a caller can send an empty third
    // field on purpose; only a missing detail leaves it out.
    if (detail)
        return fmt::format("net:{}:{}", word, *detail);
    return fmt::format("net:{}", word);
}

std::string ConfiguredStateLine(std::string_view configurationName, bool loaded)
{
    std::string_view const word = loaded ? "configurationLoaded" : "configurationUnloaded";
    if (configurationName.empty())
        return fmt::format("emitevent:{}", word);
    return fmt::format("emitevent:{}:{}", word, configurationName);
}

std::string ValueMapText(ValueMap const& values)
{
    std::string text;
    bool first = true;
    for (auto const& [key, value] : values) {
        if (!first)
            text.append(", ");
        first = false;
        text.append(key).append(" = ").append(value);
    }
    return text;
}

// --- key and value safety ------------------------------------------------------------------------

bool IsSafeGetKey(std::string_view key)
{
    return key.find_first_of(":\r\n") == std::string_view::npos;
}

bool IsSafeSetKey(std::string_view key)
{
    return key.find_first_of(":=\r\n") == std::string_view::npos;
}

bool IsSafeSetValue(std::string_view value)
{
    return value.find_first_of(":\r\n") == std::string_view::npos;
}

bool IsSafeField(std::string_view text)
{
    return text.find_first_of(":\r\n") == std::string_view::npos;
}

// --- value texts of the records ------------------------------------------------------------------

std::string_view BoolText(bool value)
{
    return value ? "true" : "false";
}

bool ParseBoolText(std::string_view text)
{
    return text == "true";
}

ValueMap IpConfigKeys()
{
    return KeysOnly(
        {DefaultGatewayKey, DhcpKey, IpAddressKey, NameServerKey, NameServer2Key, SubnetMaskKey});
}

void AssignIpConfig(ValueMap const& values, IpConfig& config)
{
    config.dhcp = ParseBoolText(ValueOf(values, DhcpKey));
    config.ipAddress = ValueOf(values, IpAddressKey);
    config.subnetMask = ValueOf(values, SubnetMaskKey);
    config.defaultGateway = ValueOf(values, DefaultGatewayKey);
    config.nameServer = ValueOf(values, NameServerKey);
    config.nameServer2 = ValueOf(values, NameServer2Key);
}

ValueMap IpConfigValues(IpConfig const& config)
{
    ValueMap values{{DhcpKey, std::string(BoolText(config.dhcp))}};
    if (config.dhcp)
        return values;  // the static fields mean nothing under DHCP, so they are not sent

    // An empty gateway means none; the server expects the unspecified address for that.
    values.emplace(DefaultGatewayKey,
                   config.defaultGateway.empty() ? "0.0.0.0" : config.defaultGateway);
    values.emplace(IpAddressKey, config.ipAddress);
    values.emplace(SubnetMaskKey, config.subnetMask);
    values.emplace(NameServerKey, config.nameServer);
    values.emplace(NameServer2Key, config.nameServer2);
    return values;
}

ValueMap SyslogConfigKeys()
{
    return KeysOnly(
        {SyslogActiveKey, SyslogServerAddressKey, SyslogServerPortKey, SyslogSeverityKey});
}

void AssignSyslogConfig(ValueMap const& values, SyslogConfig& config)
{
    config.active = ParseBoolText(ValueOf(values, SyslogActiveKey));
    config.serverAddress = ValueOf(values, SyslogServerAddressKey);
    // Texts that do not parse are not errors: they give what the conversion gives (0, saturated).
    config.serverPort = static_cast<std::uint16_t>(
        static_cast<std::uint32_t>(ParseInt32(ValueOf(values, SyslogServerPortKey))));
    config.severity = static_cast<std::uint32_t>(ParseInt32(ValueOf(values, SyslogSeverityKey)));
}

ValueMap SyslogConfigValues(SyslogConfig const& config)
{
    ValueMap values = SyslogConfigKeys();
    values[SyslogActiveKey] = BoolText(config.active);
    values[SyslogServerAddressKey] = config.serverAddress;
    values[SyslogServerPortKey] = fmt::format("{}", config.serverPort);
    values[SyslogSeverityKey] = fmt::format("{}", static_cast<std::int32_t>(config.severity));
    return values;
}

std::string TimeText(QORTIME const& time)
{
    std::string text = time.Format("%Y-%m-%dT%H+%M+%S");
    // A time that is not flagged as local is UTC; say so with the ISO 8601 designator.
    if (time.localTime == 0)
        text.push_back('Z');
    return text;
}

}  // namespace Orva::Ipc::Wire
