// Unit tests of the public request-line builders.
#include "IpcMessageCreator.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace Orva::Ipc {
namespace {

using C = IpcMessageCreator;

// The builders are static and keep nothing between calls here, so each row stands alone. A row
// holds one finished call and the exact text it must give, so a change to a separator, a key's
// spelling or a number's format fails a row.
TEST(IpcMessageCreator, BuildsEveryLineByteForByte)
{
    struct Case
    {
        std::string line;
        std::string_view expected;
    };
    // Rows with several keys are given out of order on purpose: {b, a} must come out as "get:a:b",
    // since the map yields its keys sorted, and a get request drops the values. For the LED, 1 and
    // 4 select a letter while 0 and 5 leave the pattern empty.
    Case const cases[] = {
        {C::Message_GetValue("Time"), "get:Time"},
        {C::Message_SetValue("K", "a:b"), "set:K=a:b"},
        {C::Message_GetValues({}), "get"},
        {C::Message_GetValues({{"b", "ignored"}, {"a", "ignored"}}), "get:a:b"},
        {C::Message_SetValues({}), "set"},
        {C::Message_SetValues({{"b", "2"}, {"a", "1"}}), "set:a=1:b=2"},
        {C::Message_Log(-1, "x"), "log:-1:x"},
        {C::Message_Log(6, "@a:b"), "log:6:@a:b"},
        {C::Message_Status(0, 0, 0), "status:0:0:0"},
        {C::Message_Status(4294967295u, 3, 77), "status:4294967295:3:77"},
        {C::Message_SetDiagLed(0), "led:0:"},
        {C::Message_SetDiagLed(1), "led:0:o*"},
        {C::Message_SetDiagLed(4), "led:0:b*"},
        {C::Message_SetDiagLed(5), "led:0:"},
        {C::Message_SetTrafficLed(), "emitevent:dataTraffic"},
        {C::Message_UpdateSystemStateLed(), "emitevent:updateSystemStateLed"},
        {C::Message_GetSyslogConfig(),
         "get:SyslogActive:SyslogServerAddress:SyslogServerPort:SyslogSeverity"},
        {C::Message_SetSyslogConfig(false, "", 514, 7),
         "set:SyslogActive=false:SyslogServerAddress=:SyslogServerPort=514:SyslogSeverity=7"},
        {C::Message_SetSyslogConfig(true, "10.0.0.2", 65535, 65535),
         "set:SyslogActive=true:SyslogServerAddress=10.0.0.2:SyslogServerPort=65535:"
         "SyslogSeverity=65535"},
        {C::ValueMapToString({}), ""},
        {C::ValueMapToString({{"b", "2"}, {"a", "1"}}), "a = 1, b = 2"},
    };
    // EXPECT_EQ does not end the test, so one run reports every row that differs.
    for (auto const& c : cases)
        EXPECT_EQ(c.line, c.expected);
}

}  // namespace
}  // namespace Orva::Ipc
