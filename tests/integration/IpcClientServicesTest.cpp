// The device services against a scripted server: the lines they send, how they read replies, the
// records they write, and the keys and values they refuse.
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "IpcClient.h"

#include "FakeServer.h"
#include "LogCapture.h"

namespace {

using namespace std::chrono_literals;
using namespace Orva::Ipc;
using namespace Orva::Ipc::TestSupport;
using Strings = std::vector<std::string>;
using ValueMap = std::map<std::string, std::string>;

// Each test gets its own scripted server and a started client with identifier 30 and process
// number 4321. A test sets the server's answers, calls one operation, then compares the request
// lines that arrived and the records the client wrote. The server reports a request without its
// "orva:ipc:1.0:" prefix, whereas the client's error records show the command with it. Requests
// and records pile up over a test, so a test that checks several replies in turn clears them in
// between, or looks at the last entry alone.
class IpcClientServices : public testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs against a
        // client that did not start.
        ASSERT_TRUE(client.Start());
        // Starting sends the register request. It is awaited and then removed, so that the request
        // lists the tests compare begin with their own first operation.
        ASSERT_TRUE(server.WaitForRequests(1));
        server.ClearRequests();
    }

    // The engine's records (file "IpcClient") of one level.
    Strings Records(QorLogLevel level) const
    {
        Strings messages;
        // The level must match exactly, so a test asking for errors does not see more severe
        // records. Records of other source files are passed over, which lets tests compare whole
        // lists.
        for (auto const& record : capture.Records())
            if (record.file == "IpcClient" && record.level == level)
                messages.push_back(record.message);
        return messages;
    }

    // Members are built in this order and destroyed in reverse: the server exists before the
    // client and outlives it, so the client can still reach it while shutting down.
    FakeServer server;
    IpcClient client{30, 4321};
    // Already in place when SetUp starts the client, so records written during the start are held
    // as well unless a test clears them.
    LogCapture capture;
};

// --- request lines -------------------------------------------------------------------------------

TEST_F(IpcClientServices, EachOperationSendsItsLine)
{
    struct Case
    {
        char const* expected;
        // The call carries its own expectation where the result matters; the other calls are there
        // for the line they send.
        std::function<void(IpcClient&)> call;
    };
    // Numbers and enumerators outside the usual range are part of the contract. A status of -1
    // leaves as the unsigned 4294967295, while a log level of -1 stays -1. LED codes 0 and 5 give
    // an empty pattern, "led:0:", and SD card events 4 and -1 both give "sd:unknown", so an odd
    // value still sends a well-formed line.
    Case const cases[] = {
        {"status:7:30:4321", [](IpcClient& c) { EXPECT_TRUE(c.Status(7)); }},
        {"status:4294967295:30:4321", [](IpcClient& c) { c.Status(-1); }},
        {"led:0:o*", [](IpcClient& c) { EXPECT_TRUE(c.SetDiagLed(LedCode::PatternO)); }},
        {"led:0:s*", [](IpcClient& c) { c.SetDiagLed(LedCode::PatternS); }},
        {"led:0:f*", [](IpcClient& c) { c.SetDiagLed(LedCode::PatternF); }},
        {"led:0:b*", [](IpcClient& c) { c.SetDiagLed(LedCode::PatternB); }},
        {"led:0:", [](IpcClient& c) { c.SetDiagLed(static_cast<LedCode>(0)); }},
        {"led:0:", [](IpcClient& c) { c.SetDiagLed(static_cast<LedCode>(5)); }},
        {"emitevent:dataTraffic", [](IpcClient& c) { EXPECT_TRUE(c.SetTrafficLed()); }},
        {"emitevent:updateSystemStateLed",
         [](IpcClient& c) { EXPECT_TRUE(c.UpdateSystemStateLed()); }},
        {"restart", [](IpcClient& c) { c.Restart(true); }},
        {"restart:system", [](IpcClient& c) { c.Restart(false); }},
        {"ntp:update:success", [](IpcClient& c) { EXPECT_TRUE(c.SetNtpUpdate(true)); }},
        {"ntp:update:failure", [](IpcClient& c) { c.SetNtpUpdate(false); }},
        {"sd:in", [](IpcClient& c) { EXPECT_TRUE(c.SetSdCard(SdCardEvent::In)); }},
        {"sd:out", [](IpcClient& c) { c.SetSdCard(SdCardEvent::Out); }},
        {"sd:mount-failed", [](IpcClient& c) { c.SetSdCard(SdCardEvent::MountFailed); }},
        {"sd:no-filesystem", [](IpcClient& c) { c.SetSdCard(SdCardEvent::NoFilesystem); }},
        {"sd:unknown", [](IpcClient& c) { c.SetSdCard(static_cast<SdCardEvent>(4)); }},
        {"sd:unknown", [](IpcClient& c) { c.SetSdCard(static_cast<SdCardEvent>(-1)); }},
        {"net:netcfg-requesting-dhcp-address",
         [](IpcClient& c) {
             // No detail and an empty detail are different requests: nullopt ends the line after
             // the event's name, while "" in the next case adds a trailing colon.
             EXPECT_TRUE(c.SetNetCfgState(NetCfgEvent::RequestingDhcpAddress, std::nullopt));
         }},
        {"net:netcfg-requesting-dhcp-address:",
         [](IpcClient& c) { c.SetNetCfgState(NetCfgEvent::RequestingDhcpAddress, ""); }},
        {"net:netcfg-unconfigured:eth0",
         [](IpcClient& c) { c.SetNetCfgState(NetCfgEvent::Unconfigured, "eth0"); }},
        {"net:unknown", [](IpcClient& c) { c.SetNetCfgState(NetCfgEvent::Unknown, std::nullopt); }},
        {"net:unknown",
         [](IpcClient& c) { c.SetNetCfgState(static_cast<NetCfgEvent>(-1), std::nullopt); }},
        {"emitevent:configurationLoaded",
         [](IpcClient& c) { EXPECT_TRUE(c.SetConfiguredState("", true)); }},
        {"emitevent:configurationUnloaded:abc",
         [](IpcClient& c) { c.SetConfiguredState("abc", false); }},
        {"log:-1:x", [](IpcClient& c) { c.Log(-1, "x"); }},
        {"set:K=v", [](IpcClient& c) { EXPECT_TRUE(c.SetValue("K", "v")); }},
        {"set:a=1:b=2",
         [](IpcClient& c) {
             // The pairs are given as b, a but leave as a, b, because the map sorts its keys. The
             // order of the line never depends on how the caller filled the map.
             EXPECT_TRUE(c.SetValues({{"b", "2"}, {"a", "1"}}));
         }},
        {"set", [](IpcClient& c) { EXPECT_TRUE(c.SetValues({})); }},
        {"get:",
         [](IpcClient& c) {
             // Without keys a request still goes out, "get:" with its colon, whereas an empty
             // SetValues sends a bare "set" and succeeds. The read reports failure.
             ValueMap none;
             EXPECT_FALSE(c.GetValues(none));
         }},
        {"set:SyslogActive=false:SyslogServerAddress=:SyslogServerPort=514:SyslogSeverity=-1",
         [](IpcClient& c) {
             // Severity is the reverse of the status case: the unsigned 4294967295 is written as
             // the signed -1. The empty server address keeps its key and equals sign.
             EXPECT_TRUE(c.SetSyslogConfig({false, "", 514, 4294967295u}));
         }},
    };

    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        // The list is compared whole below, so the line of the previous case has to go first.
        server.ClearRequests();
        c.call(client);
        ASSERT_TRUE(server.WaitForRequests(1));
        EXPECT_EQ(server.Requests(), Strings{c.expected});
    }
}

TEST_F(IpcClientServices, NetCfgNoneSendsNothing)
{
    // Both with and without a detail, this event ends in false before a line is recorded or sent.
    EXPECT_FALSE(client.SetNetCfgState(NetCfgEvent::None, std::nullopt));
    EXPECT_FALSE(client.SetNetCfgState(NetCfgEvent::None, "detail"));
    // Absence can only be shown by waiting: a request still on its way would be missed by an
    // immediate look at the list. The call returns false when the time passes without one.
    EXPECT_FALSE(server.WaitForRequests(1, 100ms));
    EXPECT_TRUE(Records(QorLogLevelTrace).empty());
}

TEST_F(IpcClientServices, TracedOperationsRecordTheirLineBeforeSending)
{
    // With each request failing, the trace records below show that they do not depend on the
    // server's answer.
    server.AnswerAll("ERROR");
    EXPECT_FALSE(client.SetNtpUpdate(true));
    EXPECT_FALSE(client.SetSdCard(SdCardEvent::In));
    EXPECT_FALSE(client.SetNetCfgState(NetCfgEvent::DhcpAddressAcquired, "eth0"));
    // The three formats differ: the NTP update writes the bare line, the other two put the
    // method's name before it.
    EXPECT_EQ(Records(QorLogLevelTrace),
              (Strings{"[30] ntp:update:success", "[30] IpcClient::SetSdCard - sd:in",
                       "[30] IpcClient::SetNetCfgState - net:netcfg-dhcp-address-acquired:eth0"}));
    // Nothing of their own beyond the request channel's record.
    for (auto const& message : Records(QorLogLevelError))
        EXPECT_EQ(message.rfind("[30] Send not successful", 0), 0u) << message;
}

TEST_F(IpcClientServices, RejectedRequestsWriteTheOperationsRecord)
{
    struct Case
    {
        // The record the operation itself adds, expected second, after the one the request channel
        // writes for the same failure.
        char const* record;
        std::function<void(IpcClient&)> call;
    };
    // What an operation's record tells differs: Status and the LED operations quote the line, Log
    // quotes it in a sentence of its own, and SetConfiguredState, SetValue and SetValues say just
    // that sending failed.
    Case const cases[] = {
        {"[30] Send failed. Message = status:1:30:4321", [](IpcClient& c) { c.Status(1); }},
        {"[30] Send failed. Message = led:0:b*",
         [](IpcClient& c) { c.SetDiagLed(LedCode::PatternB); }},
        {"[30] Send failed. Message = emitevent:dataTraffic",
         [](IpcClient& c) { c.SetTrafficLed(); }},
        {"[30] Send failed.", [](IpcClient& c) { c.SetConfiguredState("x", true); }},
        {"[30] Send log message 'log:3:text' failed.", [](IpcClient& c) { c.Log(3, "text"); }},
        {"[30] Send failed.", [](IpcClient& c) { c.SetValue("K", "v"); }},
        {"[30] Send failed.",
         [](IpcClient& c) {
             c.SetValues({{"K", "v"}});
         }},
    };
    server.AnswerAll("ERROR");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.record);
        capture.Clear();
        c.call(client);
        Strings const records = Records(QorLogLevelError);
        // Exactly two, and fatal when not, because both entries are indexed next.
        ASSERT_EQ(records.size(), 2u);
        // Searching backwards from position 0 can match at the start alone, so this is a prefix
        // test; the command and the result that follow in the record are left open.
        EXPECT_EQ(records[0].rfind("[30] Send not successful (Command = 'orva:ipc:1.0:", 0), 0u);
        EXPECT_EQ(records[1], c.record);
    }
}

// --- reading values ------------------------------------------------------------------------------

TEST_F(IpcClientServices, GetValueReadsTheFirstValueOrKeepsTheOldOne)
{
    struct Case
    {
        std::string reply;
        bool read;
        std::string value;
        Strings records;
    };
    // The first CR LF ends the status line, and the value then needs a CR LF of its own.
    // "OK\r\n\r\n" therefore holds one empty value and succeeds, while "OK\r\n" holds none and
    // fails. Text after OK on the status line is ignored, and so is a second value. UNHANDLED
    // fails even with a value behind it. ERROR is turned down by the request channel already,
    // hence two records instead of one.
    Case const cases[] = {
        {"OK\r\n42\r\n", true, "42", {}},
        {"OK\r\n\r\n", true, "", {}},
        {"OK status text\r\nx\r\n", true, "x", {}},
        {"OK\r\na\r\nb\r\n", true, "a", {}},
        {"OK", false, "old", {"[30] Invalid send result: OK(delimiter 'CRLF' not found)"}},
        {"OK\r\nabc",
         false,
         "old",
         {"[30] Invalid send result: OK\r\nabc(final delimiter 'CRLF' not found)"}},
        {"OK\r\n",
         false,
         "old",
         {"[30] Invalid send result: OK\r\n(final delimiter 'CRLF' not found)"}},
        {"UNHANDLED\r\nx\r\n", false, "old", {"[30] Send result: UNHANDLED\r\nx\r\n"}},
        {"ERROR",
         false,
         "old",
         {"[30] Send not successful (Command = 'orva:ipc:1.0:get:Key', Send Result = ERROR).",
          "[30] Send failed."}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.reply);
        server.AnswerAll(c.reply);
        capture.Clear();
        // A value no reply contains, so that an untouched argument can be told from one that was
        // set to an empty string.
        std::string value = "old";
        EXPECT_EQ(client.GetValue("Key", value), c.read);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(Records(QorLogLevelError), c.records);
    }
}

TEST_F(IpcClientServices, GetValuesFillsEveryKeyInOrderFromAFullReply)
{
    struct Case
    {
        std::string reply;
        bool read;
        ValueMap values;
    };
    // Values are matched to keys by position: "1" goes to a and "2" to b. A third value has no key
    // and is dropped without a record; the opposite case, too few values, is an error and has its
    // own test.
    Case const cases[] = {
        {ValueReply({"1", "2"}), true, {{"a", "1"}, {"b", "2"}}},
        {ValueReply({"1", "2", "3"}), true, {{"a", "1"}, {"b", "2"}}},
        {"UNHANDLED", false, {{"a", "old"}, {"b", "old"}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.reply);
        server.AnswerAll(c.reply);
        server.ClearRequests();
        capture.Clear();
        // Filled in reverse on purpose: the request must still read "get:a:b".
        ValueMap values{{"b", "old"}, {"a", "old"}};
        EXPECT_EQ(client.GetValues(values), c.read);
        EXPECT_EQ(values, c.values);
        EXPECT_EQ(server.Requests(), Strings{"get:a:b"});
        Strings const expected = c.read ? Strings{} : Strings{"[30] Send result: UNHANDLED"};
        EXPECT_EQ(Records(QorLogLevelError), expected);
    }
}

// A reply with fewer values than the request asked for cannot say which keys it left out: every
// reading operation fails on it and leaves what the caller passed in exactly as it was, so that
// no blank or misplaced value can pass for the server's (and be written back by a later set).
TEST_F(IpcClientServices, ShortReplyFailsEveryReadAndLeavesTheCallersValuesAsTheyWere)
{
    struct Read
    {
        char const* name;
        // How many keys the operation asks for. It sizes the reply that is one value short and
        // appears in the expected record.
        std::size_t keys;
        // Records the operation adds after the short-reply record. GetValues adds none; the two
        // configuration reads, which build on such a read, add one.
        Strings ownRecords;
        // Runs the read on a filled-in out-argument: its result, and whether the argument is
        // unchanged.
        std::function<std::pair<bool, bool>(IpcClient&)> run;
    };
    Read const reads[] = {
        {"GetValues",
         3,
         {},
         [](IpcClient& client) {
             ValueMap const before{{"a", "old a"}, {"b", "old b"}, {"c", "old c"}};
             ValueMap values = before;
             bool const read = client.GetValues(values);
             return std::pair{read, values == before};
         }},
        {"GetIpConfig",
         6,
         {"[30] Get values failed."},
         [](IpcClient& client) {
             IpConfig const before{false, "10.0.0.5", "255.0.0.0", "10.0.0.1", "10.0.0.2", "n2"};
             IpConfig config = before;
             bool const read = client.GetIpConfig(config);
             // The configurations are compared through their text, which shows all six members, so
             // a change to any one of them is noticed.
             return std::pair{read, config.DebugMessage() == before.DebugMessage()};
         }},
        {"GetSyslogConfig",
         4,
         {"[30] Get values failed."},
         [](IpcClient& client) {
             SyslogConfig const before{true, "10.0.0.9", 514, 3};
             SyslogConfig config = before;
             bool const read = client.GetSyslogConfig(config);
             return std::pair{read, config.DebugMessage() == before.DebugMessage()};
         }},
    };
    for (auto const& r : reads) {
        struct Reply
        {
            std::string text;
            // Counts complete values only, as the client does when it reports how many came.
            std::size_t came;
        };
        // For GetIpConfig, with six keys, the first reply carries five values and the record says
        // "6 values asked for, 5 came". A bare "OK" counts here as a reply with 0 values, while
        // GetValue reports a missing delimiter for the same text.
        Reply const replies[] = {
            {ValueReply(Strings(r.keys - 1, "v")), r.keys - 1},
            {ValueReply({"true"}), 1},  // "OK" CR LF "true" CR LF: one value, into the first key
            {"OK\r\ntrue", 0},          // a value without its final CR LF is none
            {"OK", 0},
        };
        for (auto const& reply : replies) {
            SCOPED_TRACE(std::string(r.name) + " with " + std::to_string(reply.came) + " values");
            server.AnswerAll(reply.text);
            capture.Clear();
            auto const [read, unchanged] = r.run(client);
            EXPECT_FALSE(read);
            EXPECT_TRUE(unchanged);
            Strings expected{"[30] Short reply: " + std::to_string(r.keys) + " values asked for, " +
                             std::to_string(reply.came) + " came."};
            expected.insert(expected.end(), r.ownRecords.begin(), r.ownRecords.end());
            EXPECT_EQ(Records(QorLogLevelError), expected);
        }
    }
}

TEST_F(IpcClientServices, WritesCountAnUnhandledReplyAsSuccess)
{
    // The same reply makes the reads fail, since they need values from it. A write needs none, so
    // just a rejection such as ERROR counts as its failure.
    server.AnswerAll("UNHANDLED");
    EXPECT_TRUE(client.SetValue("K", "v"));
    EXPECT_TRUE(client.SetValues({{"K", "v"}}));
}

// --- refused keys and values ---------------------------------------------------------------------

TEST_F(IpcClientServices, KeysValuesNamesAndDetailsThatWouldSplitTheLineAreRefusedUnsent)
{
    struct Case
    {
        char const* operation;
        std::function<bool(IpcClient&)> call;
    };
    Case const cases[] = {
        {"GetValue",
         [](IpcClient& c) {
             std::string v;
             return c.GetValue("a:b", v);
         }},
        {"GetValue",
         [](IpcClient& c) {
             std::string v;
             return c.GetValue("a\r\n", v);
         }},
        {"SetValue", [](IpcClient& c) { return c.SetValue("Hostname", "x:Dhcp=true"); }},
        {"SetValue", [](IpcClient& c) { return c.SetValue("a=b", "x"); }},
        {"SetValue", [](IpcClient& c) { return c.SetValue("a:b", "x"); }},
        {"SetValue", [](IpcClient& c) { return c.SetValue("K", "line\nbreak"); }},
        {"GetValues",
         [](IpcClient& c) {
             ValueMap values{{"ok", ""}, {"bad:key", ""}};
             return c.GetValues(values);
         }},
        {"SetValues",
         [](IpcClient& c) {
             return c.SetValues({{"ok", "1"}, {"K", "a:b"}});
         }},
        // Every client would read such a name or detail as more arguments of the event.
        {"SetConfiguredState", [](IpcClient& c) { return c.SetConfiguredState("a:b", true); }},
        {"SetConfiguredState", [](IpcClient& c) { return c.SetConfiguredState("a\r\n", false); }},
        {"SetConfiguredState", [](IpcClient& c) { return c.SetConfiguredState("a\rb", false); }},
        {"SetNetCfgState",
         [](IpcClient& c) { return c.SetNetCfgState(NetCfgEvent::Unknown, "x:y"); }},
        {"SetNetCfgState",
         [](IpcClient& c) { return c.SetNetCfgState(NetCfgEvent::Unconfigured, "eth0\n"); }},
        {"SetNetCfgState",
         [](IpcClient& c) { return c.SetNetCfgState(NetCfgEvent::Unconfigured, "eth0\r"); }},
        {"SetNetCfgState",
         [](IpcClient& c) {
             return c.SetNetCfgStateAsync(NetCfgEvent::Unknown, "x:y").get().Ok();
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.operation);
        capture.Clear();
        EXPECT_FALSE(c.call(client));
        Strings const records = Records(QorLogLevelError);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].rfind(std::string("[30] ") + c.operation + " refused ", 0), 0u)
            << records[0];
    }
    EXPECT_FALSE(server.WaitForRequests(1, 100ms));
}

TEST_F(IpcClientServices, SetIpConfigWithARefusedValueTakesItsFailurePath)
{
    server.AnswerByLine({{"get:DefaultGateway:Dhcp:IpAddress:NameServer:NameServer2:SubnetMask",
                          ValueReply({"", "true", "", "", "", ""})}});
    IpConfig config;
    // A static configuration is needed here: with DHCP on, the address is not part of the set line
    // and its colon would go unnoticed.
    config.dhcp = false;
    config.ipAddress = "10.0.0.9:Dhcp=true";
    EXPECT_FALSE(client.SetIpConfig(config));
    // The two requests are the read of the current configuration and the failure message. The set
    // between them is refused before it leaves.
    ASSERT_TRUE(server.WaitForRequests(2));
    EXPECT_EQ(server.Requests().back(), "log:3:@Failed to change network configuration.");
    EXPECT_EQ(Records(QorLogLevelError).back(), "[30] Set values failed.");
}

// --- IP configuration ----------------------------------------------------------------------------

constexpr char const* IpGetLine =
    "get:DefaultGateway:Dhcp:IpAddress:NameServer:NameServer2:SubnetMask";

TEST_F(IpcClientServices, GetIpConfigAssignsTheValuesInKeyOrder)
{
    // The reply follows the sorted keys of the request: gateway, DHCP, address, name server,
    // second name server, mask. The text compared below lists the members in another order, so a
    // value assigned by the wrong position shows up.
    server.AnswerAll(
        ValueReply({"10.0.0.1", "false", "10.0.0.5", "10.0.0.1", "", "255.255.255.0"}));
    IpConfig config;
    ASSERT_TRUE(client.GetIpConfig(config));
    EXPECT_EQ(server.Requests(), Strings{IpGetLine});
    EXPECT_EQ(config.DebugMessage(),
              "DHCP = false, IP Address = 10.0.0.5, Subnet Mask = 255.255.255.0, Default Gateway = "
              "10.0.0.1, Name Server = 10.0.0.1, Name Server 2 = ");

    // The comparison is case-sensitive: "True" does not count as true. Empty values are accepted,
    // so the read itself succeeds.
    server.AnswerAll(ValueReply({"", "True", "", "", "", ""}));
    ASSERT_TRUE(client.GetIpConfig(config));
    EXPECT_FALSE(config.dhcp);

    server.AnswerAll("OK");
    EXPECT_FALSE(client.GetIpConfig(config));
    EXPECT_EQ(Records(QorLogLevelError).back(), "[30] Get values failed.");
}

TEST_F(IpcClientServices, SetIpConfigSendsGetThenSetThenAtMostOneLogLine)
{
    std::string const staticReply = ValueReply({"10.0.0.1", "false", "10.0.0.5", "", "", ""});
    std::string const dhcpReply = ValueReply({"", "true", "", "", "", ""});
    IpConfig dhcp;
    dhcp.dhcp = true;
    // Must not show up in the request: with DHCP on, the set line is just "set:Dhcp=true".
    dhcp.ipAddress = "ignored";
    IpConfig fixed;
    fixed.ipAddress = "10.0.0.9";
    fixed.subnetMask = "255.255.255.0";
    IpConfig same = fixed;
    same.ipAddress = "10.0.0.5";
    std::string const fixedSet = "set:DefaultGateway=0.0.0.0:Dhcp=false:IpAddress=10.0.0.9:"
                                 "NameServer=:NameServer2=:SubnetMask=255.255.255.0";

    struct Case
    {
        char const* name;
        std::string current;
        IpConfig requested;
        Strings requests;
    };
    Case const cases[] = {
        {"dhcp from static",
         staticReply,
         dhcp,
         {IpGetLine, "set:Dhcp=true", "log:6:@Network configuration changed to DHCP."}},
        {"dhcp from dhcp", dhcpReply, dhcp, {IpGetLine, "set:Dhcp=true"}},
        {"new static address",
         dhcpReply,
         fixed,
         {IpGetLine, fixedSet, "log:6:@IP address changed to 10.0.0.9"}},
        {"same static address",
         staticReply,
         same,
         {IpGetLine, "set:DefaultGateway=0.0.0.0:Dhcp=false:IpAddress=10.0.0.5:NameServer=:"
                     "NameServer2=:SubnetMask=255.255.255.0"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Scripts the read alone; it has to be set anew for each case because it stands for the
        // device's current state.
        server.AnswerByLine({{IpGetLine, c.current}});
        server.ClearRequests();
        capture.Clear();
        EXPECT_TRUE(client.SetIpConfig(c.requested));
        ASSERT_TRUE(server.WaitForRequests(c.requests.size()));
        EXPECT_EQ(server.Requests(), c.requests);
        EXPECT_EQ(Records(QorLogLevelTrace), Strings{"[30] " + c.requested.DebugMessage()});
    }
}

TEST_F(IpcClientServices, SetIpConfigReportsFailuresToTheServerLog)
{
    IpConfig config;
    config.dhcp = true;

    // When the current configuration cannot be read, no set is attempted: the request after the
    // read is already the failure message, at level 3 where a successful change uses 6.
    server.AnswerByLine({{IpGetLine, "ERROR"}});
    EXPECT_FALSE(client.SetIpConfig(config));
    ASSERT_TRUE(server.WaitForRequests(2));
    EXPECT_EQ(server.Requests(),
              (Strings{IpGetLine, "log:3:@Failed to change network configuration."}));
    Strings records = Records(QorLogLevelError);
    // Guards the index below. Records of the request channel may come first, so the last two are
    // checked from the end.
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[records.size() - 2], "[30] Get values failed.");
    EXPECT_EQ(records.back(), "[30] Get current IP config failed.");

    server.ClearRequests();
    capture.Clear();
    // Now the read succeeds and the set is rejected, which gives three requests and the same
    // failure message.
    server.AnswerByLine(
        {{IpGetLine, ValueReply({"", "false", "", "", "", ""})}, {"set:Dhcp=true", "ERROR"}});
    EXPECT_FALSE(client.SetIpConfig(config));
    ASSERT_TRUE(server.WaitForRequests(3));
    EXPECT_EQ(server.Requests(), (Strings{IpGetLine, "set:Dhcp=true",
                                          "log:3:@Failed to change network configuration."}));
    EXPECT_EQ(Records(QorLogLevelError).back(), "[30] Set values failed.");
}

// --- syslog configuration ------------------------------------------------------------------------

TEST_F(IpcClientServices, GetSyslogConfigConvertsEveryMember)
{
    server.AnswerAll(ValueReply({"true", "10.0.0.2", "514", "5"}));
    SyslogConfig config;
    ASSERT_TRUE(client.GetSyslogConfig(config));
    EXPECT_EQ(server.Requests(),
              Strings{"get:SyslogActive:SyslogServerAddress:SyslogServerPort:SyslogSeverity"});
    EXPECT_EQ(config.DebugMessage(),
              "Active = true, Server Address = 10.0.0.2, Server Port = 514, Syslog Severity = 5");

    // Empty numbers read as 0 and do not fail the read, unlike a reply in which values are
    // missing.
    server.AnswerAll(ValueReply({"true", "", "", ""}));
    ASSERT_TRUE(client.GetSyslogConfig(config));
    EXPECT_EQ(config.DebugMessage(),
              "Active = true, Server Address = , Server Port = 0, Syslog Severity = 0");

    server.AnswerAll("UNHANDLED");
    EXPECT_FALSE(client.GetSyslogConfig(config));
    // Still true from the read before: a failed read leaves the configuration alone.
    EXPECT_TRUE(config.active);
    EXPECT_EQ(Records(QorLogLevelError).back(), "[30] Get values failed.");

    server.AnswerAll("ERROR");
    EXPECT_FALSE(client.SetSyslogConfig(config));
    EXPECT_EQ(Records(QorLogLevelError).back(), "[30] Set values failed.");
}

// --- system time ---------------------------------------------------------------------------------

TEST_F(IpcClientServices, SetTimeWritesTheValueThenReportsTheOutcome)
{
    // The last argument decides the ending: 0 appends "Z", 1 in the second half does not. The time
    // is written 07+08+09 because colons would split the line into further arguments.
    EXPECT_TRUE(client.SetTime(QORTIME(2024, 3, 5, 7, 8, 9, 0)));
    ASSERT_TRUE(server.WaitForRequests(2));
    EXPECT_EQ(server.Requests(),
              (Strings{"set:Time=2024-03-05T07+08+09Z",
                       "log:6:@System time changed to 2024-03-05T07+08+09Z by KNX."}));
    EXPECT_EQ(Records(QorLogLevelTrace), Strings{"[30]2024-03-05T07+08+09Z"});

    server.ClearRequests();
    capture.Clear();
    // Rejects the set line alone, so that the message about the failure can still be delivered.
    server.AnswerByLine({{"set:Time=2024-03-05T07+08+09", "ERROR"}});
    EXPECT_FALSE(client.SetTime(QORTIME(2024, 3, 5, 7, 8, 9, 1)));
    ASSERT_TRUE(server.WaitForRequests(2));
    // The outcome is reported to the server in both cases, and at level 6 even for the failure,
    // unlike the level 3 of a failed network change.
    EXPECT_EQ(server.Requests(),
              (Strings{"set:Time=2024-03-05T07+08+09",
                       "log:6:@Failed to change system time to 2024-03-05T07+08+09 by KNX."}));
    Strings const records = Records(QorLogLevelError);
    ASSERT_GE(records.size(), 2u);
    // SetTime goes through the single-value write, whose own record comes first; the record naming
    // the key and the value follows it.
    EXPECT_EQ(records[records.size() - 2], "[30] Send failed.");
    EXPECT_EQ(records.back(), "[30] Set value \"Time\" failed. Value: 2024-03-05T07+08+09");
}

}  // namespace
