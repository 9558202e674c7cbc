// Unit tests of the configuration records' descriptions.
#include "IpcConfig.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace Orva::Ipc {
namespace {

// Compares whole descriptions, so the order of the fields, their labels and the separators are all
// fixed. An empty string still prints its label, which is why some expected texts end in "= " with
// a trailing space.
TEST(IpcConfig, DebugMessageDescribesEveryRecord)
{
    struct Case
    {
        // Owns its text, because the record it is made from is a temporary that is gone once the
        // table has been built. The expected side can be a view, since string literals live as
        // long as the program.
        std::string text;
        std::string_view expected;
    };
    // The limits show signedness: severity 4294967295 must not print as -1, while an interval of
    // -1 and a zone of -3 keep their sign. The enumerations are tried both above their named
    // values and below them, at -1, so a check of the upper bound alone would not do.
    Case const cases[] = {
        {IpConfig{true, "", "", "", "", ""}.DebugMessage(),
         "DHCP = true, IP Address = , Subnet Mask = , Default Gateway = , Name Server = , "
         "Name Server 2 = "},
        {IpConfig{false, "10.0.0.5", "255.255.255.0", "10.0.0.1", "10.0.0.2", "10.0.0.3"}
             .DebugMessage(),
         "DHCP = false, IP Address = 10.0.0.5, Subnet Mask = 255.255.255.0, Default Gateway = "
         "10.0.0.1, Name Server = 10.0.0.2, Name Server 2 = 10.0.0.3"},
        {SyslogConfig{true, "192.168.1.5", 514, 7}.DebugMessage(),
         "Active = true, Server Address = 192.168.1.5, Server Port = 514, Syslog Severity = 7"},
        {SyslogConfig{false, "", 65535, 4294967295u}.DebugMessage(),
         "Active = false, Server Address = , Server Port = 65535, Syslog Severity = 4294967295"},
        {NtpConfig{true, "10.0.0.1", 3600}.DebugMessage(),
         "NTP = true, Server Address = 10.0.0.1, Interval = 3600"},
        {NtpConfig{false, "", -1}.DebugMessage(), "NTP = false, Server Address = , Interval = -1"},
        {TimeConfig{timeClient, 110, dstAuto}.DebugMessage(),
         "Time Type = timeClient, Time Zone ID = 110, DST Type = dstAuto"},
        {TimeConfig{timeServer, -3, dstNone}.DebugMessage(),
         "Time Type = timeServer, Time Zone ID = -3, DST Type = dstNone"},
        {TimeConfig{timeNone, 0, dstNone}.DebugMessage(),
         "Time Type = timeNone, Time Zone ID = 0, DST Type = dstNone"},
        // Values outside the enumerations fall back to the default words.
        {TimeConfig{static_cast<TimeType>(7), 1, static_cast<DstType>(2)}.DebugMessage(),
         "Time Type = timeNone, Time Zone ID = 1, DST Type = dstNone"},
        {TimeConfig{static_cast<TimeType>(-1), 1, static_cast<DstType>(-1)}.DebugMessage(),
         "Time Type = timeNone, Time Zone ID = 1, DST Type = dstNone"},
    };
    // Needs no trace of the case, as a mismatch prints both texts in full.
    for (auto const& c : cases)
        EXPECT_EQ(c.text, c.expected);
}

}  // namespace
}  // namespace Orva::Ipc
