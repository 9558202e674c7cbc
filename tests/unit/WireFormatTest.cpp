// Unit tests of the wire format: reply classification and reading, request lines, key safety and
// the value texts of the configuration records.
#include "IpcClient/protocol/WireFormat.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Orva::Ipc::Wire {
namespace {

using namespace std::string_literals;
// Stands both for "no match" in the expected results and, in one FindCrLf case, for a start
// position far past the end.
constexpr auto npos = std::string_view::npos;

// Shows CR and LF in failure messages and traces, where they would otherwise break the line.
std::string Visible(std::string_view text)
{
    std::string shown;
    for (char c : text) {
        if (c == '\r')
            shown += "\\r";
        else if (c == '\n')
            shown += "\\n";
        else
            shown += c;
    }
    return shown;
}

// The test is on the prefix alone and is case-sensitive: "OKAY" passes, "UNHANDLE" is one letter
// short and " OK" fails on its leading blank. Success here is wider than what the readers accept,
// since ReadSingleValue and ReadValues answer NotOk to an UNHANDLED reply even when values follow
// it.
TEST(WireReply, ClassifiesOkAndUnhandledPrefixesAsSuccess)
{
    struct Case
    {
        std::string_view reply;
        bool success;
    };
    Case const cases[] = {
        {"OK", true},          {"OKAY", true},   {"OK\r\n42\r\n", true}, {"UNHANDLED", true},
        {"UNHANDLED x", true}, {"O", false},     {"ok", false},          {"UNHANDLE", false},
        {"", false},           {"ERROR", false}, {" OK", false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(IsSuccessReply(c.reply), c.success) << '"' << c.reply << '"';
}

// A match needs CR directly followed by LF, both inside the view. From index 1 in "\r\n\r\n" the
// scan passes the LF and finds the pair at 2; in "\r\r\n" the first CR has no LF after it, so the
// answer is 1. A start at or past the end, even npos, gives npos, so arithmetic on the start must
// not wrap back into the text.
TEST(WireReply, FindCrLfNeverLooksPastTheEnd)
{
    struct Case
    {
        std::string_view text;
        std::size_t from;
        std::size_t expected;
    };
    Case const cases[] = {
        {"", 0, npos},     {"\r", 0, npos},      {"\n\r", 0, npos},
        {"a\r\n", 0, 1},   {"\r\n\r\n", 1, 2},   {"ab\r", 0, npos},
        {"\r\n", 2, npos}, {"\r\n", npos, npos}, {"\r\r\n", 0, 1},
    };
    for (auto const& c : cases)
        EXPECT_EQ(FindCrLf(c.text, c.from), c.expected) << Visible(c.text) << " from " << c.from;

    // The byte after the view is an LF; a scan that peeks past the end would report a match.
    std::string const buffer = "OK\r\n";
    // The view holds "OK\r" only. The CR is its last byte, so there is no complete pair inside it.
    EXPECT_EQ(FindCrLf(std::string_view(buffer.data(), 3), 0), npos);
}

// The value is the text between the first and the second CR LF. Whatever follows OK on the first
// line is skipped, and so is everything after the second delimiter. The checks run in order: the
// OK prefix, the first delimiter, then the closing one. A value without its closing delimiter is
// refused, because it can't be told from one that was cut short.
TEST(WireReply, ReadSingleValueStoresOnlyAFullyDelimitedValue)
{
    using R = SingleValueResult;
    struct Case
    {
        std::string_view reply;
        R result;
        std::string_view value;  // expected content afterwards; "old" means untouched
    };
    // A lone LF does not delimit, so it can itself be the value, and a lone CR at the end does not
    // close one. An empty value between two delimiters is a valid read and replaces the old
    // content.
    Case const cases[] = {
        {"OK\r\n42\r\n", R::Read, "42"},
        {"OK\r\n\r\n", R::Read, ""},
        {"OK status text\r\nx\r\n", R::Read, "x"},
        {"OK\r\na\r\nb\r\n", R::Read, "a"},
        {"OK\r\nvalue\r\ntrailing", R::Read, "value"},
        {"OK\r\n\n\r\n", R::Read, "\n"},
        {"OK", R::NoDelimiter, "old"},
        {"OK\n\r", R::NoDelimiter, "old"},
        {"OK\r\nabc", R::NoFinalDelimiter, "old"},
        {"OK\r\n", R::NoFinalDelimiter, "old"},
        {"OK\r\n\r", R::NoFinalDelimiter, "old"},
        {"UNHANDLED\r\nx\r\n", R::NotOk, "old"},
        {"ok\r\nx\r\n", R::NotOk, "old"},
        {"O", R::NotOk, "old"},
        {"", R::NotOk, "old"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(Visible(c.reply));
        // Set anew for each case, so a write made on a refused reply shows up as a lost "old".
        std::string value = "old";
        EXPECT_EQ(ReadSingleValue(c.reply, value), c.result);
        EXPECT_EQ(value, c.value);
    }
}

// A reply either carries a value for every key and fills them all, or leaves the map as it was.
TEST(WireReply, ReadValuesFillsEveryEntryInKeyOrderOrNone)
{
    using R = ValuesResult;
    // Listed b first, but the map runs in key order, so the first value of a reply belongs to a.
    ValueMap const twoKeys{{"b", "old b"}, {"a", "old a"}};
    struct Case
    {
        ValueMap values;
        std::string_view reply;
        R result;
        // How many delimited values were found, counted no further than the number of keys.
        // "OK\r\n1\r\n2" gives 1, because the 2 has no closing delimiter, and a surplus value is
        // neither counted nor an error.
        std::size_t received;
        ValueMap expected;
    };
    Case const cases[] = {
        {twoKeys, "OK\r\n1\r\n2\r\n", R::Read, 2, {{"a", "1"}, {"b", "2"}}},
        {twoKeys, "OK\r\n\r\n\r\n", R::Read, 2, {{"a", ""}, {"b", ""}}},
        {{{"a", "old"}}, "OK\r\n1\r\n2\r\n", R::Read, 1, {{"a", "1"}}},
        {twoKeys, "OK\r\n1\r\n", R::Short, 1, twoKeys},
        {twoKeys, "OK\r\n1\r\n2", R::Short, 1, twoKeys},
        {twoKeys, "OK\r\n1", R::Short, 0, twoKeys},
        {twoKeys, "OK\r\n", R::Short, 0, twoKeys},
        {twoKeys, "OK", R::NoDelimiter, 0, twoKeys},
        {twoKeys, "UNHANDLED\r\n1\r\n2\r\n", R::NotOk, 0, twoKeys},
        {twoKeys, "", R::NotOk, 0, twoKeys},
        {{}, "OK\r\n1\r\n", R::EmptyMap, 0, {}},
        {{}, "OK", R::NoDelimiter, 0, {}},  // the delimiter is checked before the map
        {{}, "UNHANDLED", R::NotOk, 0, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(Visible(c.reply));
        ValueMap values = c.values;
        // No case expects 99, so a path that returns without setting the count fails, the refusals
        // included.
        std::size_t received = 99;
        EXPECT_EQ(ReadValues(c.reply, values, received), c.result);
        EXPECT_EQ(received, c.received);
        // In the Short cases with one value received, the map must still hold both old texts. The
        // reader therefore can't store values as it meets them unless it can undo that.
        EXPECT_EQ(values, c.expected);
    }
}

// A colon separates the fields of a request line, so neither keys nor values may hold one. An
// equals sign ends the key in a set request, which bars it from set keys, but it is allowed in a
// get key, where no value follows, and in a value. An empty text passes all three checks, so they
// do not show that a key is present.
TEST(WireKeys, SafetyRejectsBytesThatSplitTheLine)
{
    struct Case
    {
        std::string_view text;
        bool getKey;
        bool setKey;
        bool setValue;
    };
    Case const cases[] = {
        {"SyslogServerPort", true, true, true},
        {"", true, true, true},
        {"10.0.0.1", true, true, true},
        {"a:b", false, false, false},
        {"a=b", true, false, true},
        {"a\rb", false, false, false},
        {"a\nb", false, false, false},
        {"a b@", true, true, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(Visible(c.text));
        EXPECT_EQ(IsSafeGetKey(c.text), c.getKey);
        EXPECT_EQ(IsSafeSetKey(c.text), c.setKey);
        EXPECT_EQ(IsSafeSetValue(c.text), c.setValue);
    }
}

// The builders write what they are given without applying the key and value checks: SetValueLine
// turns "a:b" into "set:K=a:b". A caller that needs those checks has to make them before building
// the line.
TEST(WireRequest, LinesAreBuiltByteForByte)
{
    struct Case
    {
        std::string line;
        std::string_view expected;
    };
    // Keys sort by byte, so "B" comes before "a". RegisterLine writes the identifier plus 1900 as
    // a full decimal number; for INT_MAX that is 2147485547, which needs a type wider than 32-bit
    // int. Enumeration and LED values outside the known range still give a line, "sd:unknown" or
    // an empty pattern. An empty name drops its colon from the configured-state line, whereas an
    // empty set value keeps its equals sign.
    Case const cases[] = {
        {FrameRequest("get:Time"), "orva:ipc:1.0:get:Time"},
        {FrameRequest(""), "orva:ipc:1.0:"},
        {RegisterLine(3), "register:3:1903"},
        {RegisterLine(-5), "register:-5:1895"},
        {RegisterLine(64000), "register:64000:65900"},  // not reduced to a 16-bit port
        {RegisterLine(INT_MAX), "register:2147483647:2147485547"},
        {UnregisterLine(3), "unregister:3"},
        {UnregisterLine(-1), "unregister:-1"},
        {GetValueLine("Time"), "get:Time"},
        {SetValueLine("K", "a:b"), "set:K=a:b"},
        {SetValueLine("K", ""), "set:K="},
        {GetValuesLine({}), "get"},
        {GetValuesLine({{"b", "ignored"}, {"a", ""}, {"B", ""}}), "get:B:a:b"},
        {SetValuesLine({}), "set"},
        {SetValuesLine({{"b", "2"}, {"a", "1"}, {"c", ""}}), "set:a=1:b=2:c="},
        // Written after the frame prefix, as the engine sends them.
        {GetValueLine("Time", RequestPrefix), "orva:ipc:1.0:get:Time"},
        {SetValueLine("K", "", RequestPrefix), "orva:ipc:1.0:set:K="},
        {GetValuesLine({}, RequestPrefix), "orva:ipc:1.0:get"},
        {GetValuesLine({{"b", ""}, {"a", ""}}, RequestPrefix), "orva:ipc:1.0:get:a:b"},
        {SetValuesLine({{"b", "2"}, {"a", "1"}}, RequestPrefix), "orva:ipc:1.0:set:a=1:b=2"},
        {LogLine(-1, "x"), "log:-1:x"},
        {LogLine(6, "@System time changed: ok"), "log:6:@System time changed: ok"},
        {StatusLine(0, 0, 0), "status:0:0:0"},
        {StatusLine(static_cast<unsigned>(-1), 3, 4711), "status:4294967295:3:4711"},
        {DiagLedLine(0), "led:0:"},
        {DiagLedLine(1), "led:0:o*"},
        {DiagLedLine(2), "led:0:s*"},
        {DiagLedLine(3), "led:0:f*"},
        {DiagLedLine(4), "led:0:b*"},
        {DiagLedLine(5), "led:0:"},
        {DiagLedLine(static_cast<unsigned>(-1)), "led:0:"},
        {TrafficLedLine(), "emitevent:dataTraffic"},
        {SystemStateLedLine(), "emitevent:updateSystemStateLed"},
        {RestartLine(true), "restart"},
        {RestartLine(false), "restart:system"},
        {NtpUpdateLine(true), "ntp:update:success"},
        {NtpUpdateLine(false), "ntp:update:failure"},
        {SdCardLine(SdCardEvent::In), "sd:in"},
        {SdCardLine(SdCardEvent::Out), "sd:out"},
        {SdCardLine(SdCardEvent::MountFailed), "sd:mount-failed"},
        {SdCardLine(SdCardEvent::NoFilesystem), "sd:no-filesystem"},
        {SdCardLine(static_cast<SdCardEvent>(4)), "sd:unknown"},
        {SdCardLine(static_cast<SdCardEvent>(-1)), "sd:unknown"},
        {ConfiguredStateLine("", true), "emitevent:configurationLoaded"},
        {ConfiguredStateLine("", false), "emitevent:configurationUnloaded"},
        {ConfiguredStateLine("abc", false), "emitevent:configurationUnloaded:abc"},
        {ConfiguredStateLine("abc", true), "emitevent:configurationLoaded:abc"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.line, c.expected);
}

// Three outcomes must stay apart: no detail ends the line after the event name, an empty detail
// adds a bare colon, and None gives no line at all, even with a detail. A value outside the
// enumeration is sent as "unknown" and keeps its detail.
TEST(WireRequest, NetCfgLineKeepsAnEmptyDetailAndSendsNothingForNone)
{
    using E = NetCfgEvent;
    struct Case
    {
        NetCfgEvent event;
        std::optional<std::string_view> detail;
        // Empty means there is nothing to send, which differs from a line with empty text.
        std::optional<std::string> expected;
    };
    Case const cases[] = {
        {E::RequestingDhcpAddress, std::nullopt, "net:netcfg-requesting-dhcp-address"},
        {E::RequestingDhcpAddress, "", "net:netcfg-requesting-dhcp-address:"},
        {E::DhcpAddressAcquired, "10.0.0.5", "net:netcfg-dhcp-address-acquired:10.0.0.5"},
        {E::RequestingAutoipAddress, std::nullopt, "net:netcfg-requesting-autoip-address"},
        {E::AutoipAddressAcquired, std::nullopt, "net:netcfg-autoip-address-acquired"},
        {E::StaticAddressConfigured, std::nullopt, "net:netcfg-static-address-configured"},
        {E::Unconfigured, std::nullopt, "net:netcfg-unconfigured"},
        {E::Unknown, std::nullopt, "net:unknown"},
        {static_cast<E>(8), std::nullopt, "net:unknown"},
        {static_cast<E>(-1), "x", "net:unknown:x"},
        {E::None, std::nullopt, std::nullopt},
        {E::None, "detail", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.event));
        EXPECT_EQ(NetCfgLine(c.event, c.detail), c.expected);
    }
}

// The port is (1900 + identifier) modulo 65536: 63636 gives 65536 and so 0, 64000 gives 65900 and
// so 364. INT_MAX ends in the same 16 bits as -1, so both give 1899. RegisterLine differs here, as
// it writes the sum unreduced.
TEST(WireRequest, EventPortIsTheSumTruncatedTo16Bits)
{
    struct Case
    {
        int clientId;
        std::uint16_t port;
    };
    Case const cases[] = {{0, 1900},  {3, 1903},    {-1, 1899},
                          {63636, 0}, {64000, 364}, {INT_MAX, 1899}};
    for (auto const& c : cases)
        EXPECT_EQ(Protocol::EventPort(c.clientId), c.port) << c.clientId;
}

// The comma stands only between pairs, and " = " is written even around an empty key or value, so
// one empty pair followed by k reads " = , k = ".
TEST(WireText, ValueMapTextJoinsPairsInKeyOrder)
{
    EXPECT_EQ(ValueMapText({}), "");
    EXPECT_EQ(ValueMapText({{"b", "2"}, {"a", "1"}}), "a = 1, b = 2");
    EXPECT_EQ(ValueMapText({{"", ""}, {"k", ""}}), " = , k = ");
}

// Parsing has no error result: anything but the exact text "true" is false, so "1", a stray blank
// or an empty text can't be told from "false".
TEST(WireText, BoolTextIsExactAndCaseSensitive)
{
    EXPECT_EQ(BoolText(true), "true");
    EXPECT_EQ(BoolText(false), "false");

    struct Case
    {
        std::string_view text;
        bool value;
    };
    Case const cases[] = {{"true", true}, {"false", false}, {"TRUE", false},  {"True", false},
                          {"1", false},   {"", false},      {"true ", false}, {" true", false}};
    for (auto const& c : cases)
        EXPECT_EQ(ParseBoolText(c.text), c.value) << '"' << c.text << '"';
}

// The text is first converted to a signed 32-bit number, clamped at its limits, and then cast to
// each field. So 70000 keeps its value as severity but becomes 70000 - 65536 = 4464 as port. The
// largest value, 0x7FFFFFFF, leaves 65535 in the low 16 bits; the smallest, 0x80000000, leaves 0.
// Trailing letters are ignored, and a text without digits gives 0.
TEST(WireSyslog, NumbersConvertLikeStrtolWith32BitSaturation)
{
    struct Case
    {
        std::string text;
        std::uint16_t port;
        std::uint32_t severity;
    };
    Case const cases[] = {
        {"514", 514, 514},
        {"70000", 4464, 70000},
        {"-1", 65535, 4294967295u},
        {"514x", 514, 514},
        {"abc", 0, 0},
        {"", 0, 0},
        {" +7", 7, 7},
        {"4294967295", 65535, 2147483647u},  // saturates at the largest 32-bit value
        {"-99999999999", 0, 2147483648u},    // and at the smallest
    };
    for (auto const& c : cases) {
        SCOPED_TRACE('"' + c.text + '"');
        SyslogConfig config;
        // One text feeds both numeric fields, to show the two casts side by side. The active and
        // address keys are absent, so the assignment must cope with a map that lacks them.
        AssignSyslogConfig({{SyslogServerPortKey, c.text}, {SyslogSeverityKey, c.text}}, config);
        EXPECT_EQ(config.serverPort, c.port);
        EXPECT_EQ(config.severity, c.severity);
    }
}

TEST(WireSyslog, AssignWritesEveryMemberEvenWithoutAValue)
{
    // The key map fixes which value goes where: ReadValues fills it in key order, so the reply
    // must list active, address, port and severity in that sequence.
    ValueMap values = SyslogConfigKeys();
    ASSERT_EQ(ReadValues("OK\r\ntrue\r\n10.0.0.2\r\n514\r\n5\r\n", values), ValuesResult::Read);
    SyslogConfig config;
    AssignSyslogConfig(values, config);
    EXPECT_TRUE(config.active);
    EXPECT_EQ(config.serverAddress, "10.0.0.2");
    EXPECT_EQ(config.serverPort, 514);
    EXPECT_EQ(config.severity, 5u);

    // Empty values, as the server may send them, convert to false, empty, 0 and 0.
    values = SyslogConfigKeys();
    values[SyslogActiveKey] = "true";
    // Every member starts with something other than its expected result, so one that the
    // assignment skipped would keep its stale content and fail.
    config = SyslogConfig{false, "stale", 99, 99};
    AssignSyslogConfig(values, config);
    EXPECT_TRUE(config.active);
    EXPECT_EQ(config.serverAddress, "");
    EXPECT_EQ(config.serverPort, 0);
    EXPECT_EQ(config.severity, 0u);
}

// Severity is unsigned in the record but written as a signed number: 4294967295 goes out as -1.
// Reading "-1" gives 4294967295 again, so the value survives the round trip. The port is written
// unsigned, up to 65535.
TEST(WireSyslog, LinesCarryTheFourKeysInKeyOrderWithSignedSeverity)
{
    EXPECT_EQ(GetValuesLine(SyslogConfigKeys()),
              "get:SyslogActive:SyslogServerAddress:SyslogServerPort:SyslogSeverity");
    EXPECT_EQ(SetValuesLine(SyslogConfigValues({false, "", 514, 7})),
              "set:SyslogActive=false:SyslogServerAddress=:SyslogServerPort=514:SyslogSeverity=7");
    EXPECT_EQ(SetValuesLine(SyslogConfigValues({true, "10.0.0.2", 65535, 4294967295u})),
              "set:SyslogActive=true:SyslogServerAddress=10.0.0.2:SyslogServerPort=65535:"
              "SyslogSeverity=-1");
}

// Key order is not member order. The gateway comes first in the reply but is the fourth member of
// IpConfig, so values must be matched by key, not by position in the record.
TEST(WireIpConfig, AssignTakesTheSixValuesInKeyOrder)
{
    EXPECT_EQ(GetValuesLine(IpConfigKeys()),
              "get:DefaultGateway:Dhcp:IpAddress:NameServer:NameServer2:SubnetMask");

    ValueMap values = IpConfigKeys();
    ASSERT_EQ(ReadValues("OK\r\n10.0.0.1\r\nfalse\r\n10.0.0.5\r\n10.0.0.1\r\n\r\n255.255.255.0\r\n",
                         values),
              ValuesResult::Read);
    // Filled with the opposite flag and placeholder texts, so a member left unassigned is noticed.
    IpConfig config{true, "x", "x", "x", "x", "x"};
    AssignIpConfig(values, config);
    EXPECT_FALSE(config.dhcp);
    EXPECT_EQ(config.defaultGateway, "10.0.0.1");
    EXPECT_EQ(config.ipAddress, "10.0.0.5");
    EXPECT_EQ(config.nameServer, "10.0.0.1");
    EXPECT_EQ(config.nameServer2, "");
    EXPECT_EQ(config.subnetMask, "255.255.255.0");
}

TEST(WireIpConfig, ValuesSendOnlyDhcpOrTheStaticSixWithAnUnspecifiedGateway)
{
    struct Case
    {
        IpConfig config;
        std::string_view line;
    };
    Case const cases[] = {
        {{true, "10.0.0.5", "255.0.0.0", "10.0.0.1", "8.8.8.8", "8.8.4.4"}, "set:Dhcp=true"},
        {{false, "10.0.0.5", "255.255.255.0", "", "", ""},
         "set:DefaultGateway=0.0.0.0:Dhcp=false:IpAddress=10.0.0.5:NameServer=:NameServer2=:"
         "SubnetMask=255.255.255.0"},
        {{false, "10.0.0.5", "255.255.255.0", "10.0.0.1", "10.0.0.2", "10.0.0.3"},
         "set:DefaultGateway=10.0.0.1:Dhcp=false:IpAddress=10.0.0.5:NameServer=10.0.0.2:"
         "NameServer2=10.0.0.3:SubnetMask=255.255.255.0"},
        {{false, "", "", "", "", ""},
         "set:DefaultGateway=0.0.0.0:Dhcp=false:IpAddress=:NameServer=:NameServer2=:SubnetMask="},
    };
    for (auto const& c : cases)
        EXPECT_EQ(SetValuesLine(IpConfigValues(c.config)), c.line);
}

// The last argument decides the suffix: only 0 adds the Z, and both 1 and 0xFF leave it off.
// Fields are padded with zeros to a fixed width. The time parts are joined by plus signs, so the
// text holds no colon, which IsSafeSetValue would refuse.
TEST(WireTime, TimeTextMarksUtcWithZ)
{
    EXPECT_EQ(TimeText(QORTIME(2024, 3, 5, 7, 8, 9, 0)), "2024-03-05T07+08+09Z");
    EXPECT_EQ(TimeText(QORTIME(2024, 3, 5, 7, 8, 9, 1)), "2024-03-05T07+08+09");
    EXPECT_EQ(TimeText(QORTIME(1999, 12, 31, 23, 59, 58, 0xFF)), "1999-12-31T23+59+58");
}

}  // namespace
}  // namespace Orva::Ipc::Wire
