// The real `orva-ipc monitor` watching the simulator and the command-line client on the private
// loopback: every datagram once, paired, with its client; the same lines from its own file and
// from tcpdump's; the refusal without the capture privilege; and the Wireshark dissector under
// tshark, on that capture and on a table of datagrams no client would send.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CaptureFile.h"
#include "ChildProcess.h"
#include "Dissector.h"
#include "IsolatedNetwork.h"
#include "TemporaryDirectory.h"

namespace {

using namespace std::chrono_literals;
using namespace Orva::Ipc::TestSupport;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

constexpr auto Bound = 10s;

Strings Cli(Strings args)
{
    args.insert(args.begin(), ORVA_IPC_CLI);
    return args;
}

std::vector<std::string> Lines(std::string const& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

std::vector<Json> JsonLines(std::string const& text)
{
    std::vector<Json> objects;
    for (auto const& line : Lines(text))
        objects.push_back(Json::parse(line));
    return objects;
}

// The lines without what depends on the moment of capture, for comparing two captures.
std::vector<Json> Timeless(std::vector<Json> objects)
{
    for (auto& object : objects) {
        object.erase("time");
        object.erase("ms");
    }
    return objects;
}

// tcpdump writing every UDP datagram of an interface to a file, as a developer would on a device.
class Tcpdump
{
public:
    Tcpdump(std::string const& interface, std::string const& file)
        : process({ORVA_IPC_TCPDUMP, "-i", interface, "--immediate-mode", "-U", "-w", file, "udp"},
                  ChildProcess::Build::Host)
    {
        ready = process.WaitForErrors("listening on", Bound);
    }
    ~Tcpdump() { Stop(); }
    void Stop()
    {
        process.Signal(SIGINT);
        process.WaitForExit(Bound);
    }

    ChildProcess process;
    bool ready = false;
};

// tshark taking `capture` apart with the dissector: a line a datagram, holding the dissector's
// `fields` in their order, separated by tabs, with the values of a repeated field joined by "|".
RunResult DissectedFields(std::string const& capture, Strings const& fields)
{
    Strings named;
    for (auto const& field : fields)
        named.push_back("orva-ipc." + field);
    return DissectorFields(capture, named, {}, Bound);
}

TEST(Monitor, ShowsEveryDatagramOncePairedWithItsClientAndReadsTheSameFromCaptureFiles)
{
    if (!InIsolatedNetwork() || ::geteuid() != 0)
        GTEST_SKIP() << "needs root in a private network namespace, to capture only this test";
    // qemu-user lacks the ioctls a packet socket's setup takes; the device itself has them.
    if (!std::string(ORVA_IPC_EMULATOR_TEXT).empty())
        GTEST_SKIP() << "no live capture under the emulator";
    if (std::string(ORVA_IPC_TCPDUMP).empty())
        GTEST_SKIP() << "tcpdump is not installed";
    TemporaryDirectory directory;

    // The simulator holds each set's reply 600 ms: late for a monitor judging by 300 ms, in time
    // for a client waiting 5 s.
    ChildProcess sim({ORVA_IPC_SIM, "--late", "600", "--fault-on", "set"});
    ASSERT_TRUE(sim.WaitForOutput("listening on 127.0.0.1:1901", Bound)) << sim.Errors();
    Tcpdump tcpdump("lo", directory.File("lo.pcap"));
    ASSERT_TRUE(tcpdump.ready) << tcpdump.process.Errors();
    // Three commands of six datagrams each, and a listener's register, event, answer, unregister.
    ChildProcess monitor(Cli({"monitor", "--json", "--count", "24", "--wait", "300", "--write",
                              directory.File("monitor.pcap")}));
    ASSERT_TRUE(monitor.WaitForErrors("monitoring lo", Bound)) << monitor.Errors();

    for (Strings const& command : {Strings{"--client-id", "3", "get", "Hostname"},
                                   Strings{"--client-id", "3", "--timeout", "5000", "set", "a=b"},
                                   Strings{"--client-id", "4", "status", "5"}}) {
        SCOPED_TRACE(CommandLine(command));
        RunResult const result = RunToEnd(Cli(command), Bound);
        // set is refused (no key a) after its late reply; that is still one exchange.
        bool const set = std::find(command.begin(), command.end(), "set") != command.end();
        EXPECT_EQ(result.exitCode, set ? 1 : 0) << result.errors;
    }
    ChildProcess listen(Cli({"--client-id", "5", "listen", "--count", "1"}));
    ASSERT_TRUE(listen.WaitForErrors("listening as client 5", Bound)) << listen.Errors();
    sim.WriteLine("event --to 5 ping a @b:c");
    EXPECT_EQ(listen.WaitForExit(Bound), 0);

    ASSERT_EQ(monitor.WaitForExit(Bound), 0) << monitor.Errors();
    tcpdump.Stop();
    auto const live = JsonLines(monitor.Output());

    // Every datagram once, numbered in order; the one note is the set's reply not in 300 ms.
    std::map<std::uint64_t, Json> byNumber;
    std::vector<Json> notes;
    for (auto const& line : live) {
        if (line["kind"] == "no-reply") {
            notes.push_back(line);
            continue;
        }
        EXPECT_TRUE(byNumber.emplace(line["n"].get<std::uint64_t>(), line).second) << line;
    }
    ASSERT_EQ(byNumber.size(), 24u);
    EXPECT_EQ(byNumber.begin()->first, 1u);
    EXPECT_EQ(byNumber.rbegin()->first, 24u);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["command"], "set");
    // The client's request socket changes port after every answer, so a get or set, whose line
    // does not name its client, leaves from a port that no line has named yet.
    EXPECT_TRUE(notes[0]["client"].is_null());

    // Each reply and answer closes the request or event before it on the same ports, once, and
    // names the same client; only the set's reply is late.
    std::map<std::string, int> const clientOf{{"status", 4}};
    std::set<std::string> const unnamed{"get", "set"};
    std::set<std::uint64_t> answered;
    for (auto const& [number, line] : byNumber) {
        SCOPED_TRACE(line.dump());
        if (unnamed.count(line["command"].get<std::string>()) != 0)
            EXPECT_TRUE(line["client"].is_null());
        else
            ASSERT_FALSE(line["client"].is_null());
        std::string const kind = line["kind"];
        if (auto const client = clientOf.find(line["command"]); client != clientOf.end()) {
            EXPECT_EQ(line["client"], client->second);
        }
        if (kind == "request" || kind == "event")
            continue;
        ASSERT_TRUE(line.contains("answers"));
        auto const asked = byNumber.at(line["answers"].get<std::uint64_t>());
        EXPECT_TRUE(answered.insert(line["answers"].get<std::uint64_t>()).second);
        EXPECT_EQ(asked["kind"], kind == "reply" ? "request" : "event");
        EXPECT_EQ(asked["from"], line["to"]);
        EXPECT_EQ(asked["to"], line["from"]);
        EXPECT_EQ(asked["client"], line["client"]);
        EXPECT_EQ(line["flags"], line["command"] == "set" ? Json::array({"late"}) : Json::array());
    }
    EXPECT_EQ(answered.size(), 12u);
    auto const event = std::find_if(live.begin(), live.end(),
                                    [](Json const& line) { return line["kind"] == "event"; });
    ASSERT_NE(event, live.end());
    EXPECT_EQ((*event)["client"], 5);
    EXPECT_EQ((*event)["data"], "orva:ipc:1.0:ping:a:@b:c");

    // Its own file gives the very same lines; tcpdump's, taken apart, the same but for the times.
    RunResult const again = RunToEnd(
        Cli({"monitor", "--json", "--wait", "300", "--read", directory.File("monitor.pcap")}));
    EXPECT_EQ(again.exitCode, 0) << again.errors;
    EXPECT_EQ(again.output, monitor.Output());
    RunResult const other =
        RunToEnd(Cli({"monitor", "--json", "--wait", "300", "--read", directory.File("lo.pcap")}));
    EXPECT_EQ(other.exitCode, 0) << other.errors;
    // A tcpdump that could not keep up on a loaded machine says so; its file then lacks lines.
    if (tcpdump.process.Errors().find(" 0 packets dropped by kernel") != std::string::npos) {
        EXPECT_EQ(Timeless(JsonLines(other.output)), Timeless(live));
    }

    // The text form and the filters over the same file.
    RunResult const text = RunToEnd(Cli({"monitor", "--read", directory.File("monitor.pcap"),
                                         "--client", "5", "--events", "--wait", "300"}));
    auto const shown = Lines(text.output);
    ASSERT_EQ(shown.size(), 2u) << text.output;
    EXPECT_NE(shown[0].find(" -> event [5] 127.0.0.1:1905 orva:ipc:1.0:ping:a:@b:c"),
              std::string::npos);
    EXPECT_NE(shown[1].find(" <- answer [5] 127.0.0.1:1905 OK ("), std::string::npos);

    if (std::string(ORVA_IPC_TSHARK).empty())
        return;
    // The dissector on the saved capture: each exchange paired, the values and the event split.
    RunResult const dissected = DissectedFields(
        directory.File("monitor.pcap"), {"channel", "command", "client_id", "reply.value",
                                         "event.name", "event.argument", "answer", "request_in"});
    EXPECT_EQ(dissected.exitCode, 0) << dissected.errors;
    auto const rows = Lines(dissected.output);
    EXPECT_EQ(rows.size(), 24u);
    auto const has = [&](std::string const& row) {
        return std::find(rows.begin(), rows.end(), row) != rows.end();
    };
    EXPECT_TRUE(has("1\tget\t\t\t\t\t\t")) << dissected.output;
    EXPECT_TRUE(has("1\tstatus\t4\t\t\t\t\t")) << dissected.output;
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                            [](std::string const& row) { return row.rfind("2\t", 0) == 0; }),
              11)
        << dissected.output;
    EXPECT_NE(dissected.output.find("\torva-device\t"), std::string::npos);
    EXPECT_NE(dissected.output.find("3\t\t\t\tping\ta|b:c\t\t"), std::string::npos);
    EXPECT_NE(dissected.output.find("4\t\t\t\t\t\tOK\t"), std::string::npos);
}

TEST(Monitor, WithoutTheCapturePrivilegeSaysSoInOneLineAndExitsOne)
{
    std::string const setpriv = ORVA_IPC_SETPRIV;
    if (setpriv.empty() || !std::string(ORVA_IPC_EMULATOR_TEXT).empty())
        GTEST_SKIP() << "needs setpriv, and a native build";
    Strings const asNobody{setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    Strings probe = asNobody;
    probe.insert(probe.end(), {ORVA_IPC_CLI, "--help"});
    if (RunToEnd(probe, Bound, ChildProcess::Build::Host).exitCode != 0)
        GTEST_SKIP() << "cannot run the tool as user nobody here";

    Strings command = asNobody;
    command.insert(command.end(), {ORVA_IPC_CLI, "monitor"});
    RunResult const result = RunToEnd(command, Bound, ChildProcess::Build::Host);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.errors,
              "orva-ipc: monitor: capturing on lo needs the CAP_NET_RAW privilege: run as root, "
              "or grant it with 'setcap cap_net_raw+ep' on the program\n");
}

TEST(Monitor, ReadingACaptureThatMissesBytesOrIsNoneExitsOne)
{
    TemporaryDirectory directory;
    std::string const cut = directory.File("cut.pcap");
    WriteCapture(cut, {{40000, 1901, "orva:ipc:1.0:get:Hostname"},
                       {1901, 40000, "OK\r\norva-device\r\n", 14 + 20 + 8 + 4}});
    std::string const notACapture = directory.File("text.pcap");
    std::ofstream(notACapture) << "nothing\n";

    struct Case
    {
        std::string file;
        std::string output;  // part of it
        std::string errors;  // part of it
    };
    Case const cases[] = {
        {cut, "-> reply [-] 127.0.0.1:40000 OK\\r\\n (1.000 ms) !cut",
         "orva-ipc: monitor: 1 datagrams were captured only in part"},
        {notACapture, "", "orva-ipc: monitor: cannot read " + notACapture},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.file);
        RunResult const result = RunToEnd(Cli({"monitor", "--read", test.file}));
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.output.find(test.output), std::string::npos) << result.output;
        EXPECT_NE(result.errors.find(test.errors), std::string::npos) << result.errors;
    }
}

// --- the dissector -------------------------------------------------------------------------------

// The fields the table below looks at, in the order tshark prints them.
Strings const Fields{"channel",    "command",        "client_id",     "event_port",
                     "key",        "value",          "time",          "time.utc",
                     "log.level",  "log.text",       "status",        "process_id",
                     "led.number", "led.pattern",    "emitted",       "config_name",
                     "restart",    "ntp.result",     "sd.event",      "net.event",
                     "net.detail", "argument",       "reply.result",  "reply.word",
                     "reply.text", "reply.value",    "event.version", "event.version_value",
                     "event.name", "event.argument", "answer",        "request_in",
                     "malformed"};

struct DissectorCase
{
    CapturedDatagram datagram;
    std::map<std::string, std::string> fields;  // those that must have these values ("|" joins)
    bool malformed = false;
};

// The armhf g++ 12 at -O3 takes the strings of this long initializer list for uninitialized where
// it destroys them, which they are not; the warning stays on everywhere else.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(WiresharkDissector, NamesEveryFieldAndMarksMalformedDatagramsWithoutFailing)
{
    if (std::string(ORVA_IPC_TSHARK).empty())
        GTEST_SKIP() << "tshark is not installed";
    std::string const request = "orva:ipc:1.0:";
    std::vector<DissectorCase> const cases{
        {{40000, 1901, request + "register:3:1903"},
         {{"channel", "1"}, {"command", "register"}, {"client_id", "3"}, {"event_port", "1903"}}},
        {{1901, 40000, "OK"}, {{"channel", "2"}, {"reply.result", "success"}, {"request_in", "1"}}},
        {{40000, 1901, request + "get:Dhcp:IpAddress"}, {{"key", "Dhcp|IpAddress"}}},
        {{1901, 40000, "OK status\r\ntrue\r\n10.0.0.5\r\n"},
         {{"reply.word", "OK"}, {"reply.text", "status"}, {"reply.value", "true|10.0.0.5"}}},
        {{40000, 1901, request + "set:Time=2024-03-05T07+08+09Z:K=a:b"},
         {{"key", "Time|K"},
          {"value", "2024-03-05T07+08+09Z|a:b"},
          {"time", "2024-03-05T07+08+09Z"},
          {"time.utc", "1"}}},
        {{1901, 40000, "ERROR unknown key K"},
         {{"reply.result", "failure"}, {"reply.word", "ERROR"}, {"reply.text", "unknown key K"}}},
        {{40000, 1901, request + "log:-1:@disk: full"},
         {{"log.level", "-1"}, {"log.text", "@disk: full"}}},
        {{40000, 1901, request + "status:4294967295:3:812"},
         {{"status", "4294967295"}, {"client_id", "3"}, {"process_id", "812"}}},
        {{40000, 1901, request + "led:0:f*"}, {{"led.number", "0"}, {"led.pattern", "f*"}}},
        {{40000, 1901, request + "emitevent:configurationLoaded:main"},
         {{"emitted", "configurationLoaded"}, {"config_name", "main"}}},
        {{40000, 1901, request + "emitevent:dataTraffic"}, {{"emitted", "dataTraffic"}}},
        {{40000, 1901, request + "restart:system"}, {{"restart", "system"}}},
        {{40000, 1901, request + "ntp:update:failure"}, {{"ntp.result", "failure"}}},
        {{40000, 1901, request + "sd:mount-failed"}, {{"sd.event", "mount-failed"}}},
        {{40000, 1901, request + "net:netcfg-dhcp-address-acquired:eth0: 10.0.0.5"},
         {{"net.event", "netcfg-dhcp-address-acquired"}, {"net.detail", "eth0: 10.0.0.5"}}},
        // Events on the event port registered above, by the grammar, and their answers.
        {{35000, 1903, "orva:ipc:2.300:ev:x:@y:z"},
         {{"channel", "3"},
          {"event.version", "2.300"},
          {"event.version_value", "0x0200"},
          {"event.name", "ev"},
          {"event.argument", "x|y:z"}}},
        {{1903, 35000, "UNHANDLED"}, {{"channel", "4"}, {"answer", "UNHANDLED"}}},
        {{35000, 1903, "orva:ipc:1.0:ev:a:b:"}, {{"event.argument", "a|b"}}},
        {{1903, 35000, "OK"}, {{"answer", "OK"}}},
        {{35000, 1903, "orva:ipc:1.0:ev:a:@"}, {{"event.argument", "a|@"}}},
        {{35000, 1904, "orva:ipc:65536:"}, {{"event.version_value", "0x0000"}, {"event.name", ""}}},
        // Malformed: each marked so, and the rest of the capture still decoded.
        {{35000, 1903, "orva:ipc:"}, {{"channel", "3"}}, true},
        {{35000, 1903, "orva:ipc:1.0"}, {{"channel", "3"}}, true},
        {{1903, 35000, "MAYBE"}, {{"channel", "4"}}, true},
        {{40001, 1901, "get:Hostname"}, {{"channel", "1"}}, true},
        {{40002, 1901, request + "register:x:1903"}, {{"command", "register"}}, true},
        {{40003, 1901, request + "status:1:2"}, {{"command", "status"}}, true},
        {{40004, 1901, request + "log:high:text"}, {{"command", "log"}}, true},
        {{40005, 1901, request + "set:novalue"}, {{"command", "set"}}, true},
        {{40006, 1901, request + "set:Time=yesterday"}, {{"time", "yesterday"}}, true},
        {{40007, 1901, request + "ntp:update:maybe"}, {{"command", "ntp"}}, true},
        {{40008, 1901, request + "emitevent:"}, {{"command", "emitevent"}}, true},
        {{40009, 1901, request + "get:A:B"}, {}},
        {{1901, 40009, "OK\r\nonly\r\n"}, {{"reply.value", "only"}}, true},
        {{40011, 1901, std::string("orva:ipc:1.0:\xff\x00:\r\n", 18)}, {{"channel", "1"}}},
        // Not the protocol: left to other dissectors.
        {{5353, 5354, "hello"}, {{"channel", ""}}},
    };
    TemporaryDirectory directory;
    std::vector<CapturedDatagram> datagrams;
    for (auto const& test : cases)
        datagrams.push_back(test.datagram);
    WriteCapture(directory.File("table.pcap"), datagrams);

    RunResult const result = DissectedFields(directory.File("table.pcap"), Fields);
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.errors.find("Lua"), std::string::npos) << result.errors;
    auto const rows = Lines(result.output);
    ASSERT_EQ(rows.size(), cases.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1) + ": " + rows[i]);
        std::map<std::string, std::string> values;
        std::istringstream row(rows[i]);
        for (auto const& field : Fields)
            std::getline(row, values[field], '\t');
        for (auto const& [field, value] : cases[i].fields)
            EXPECT_EQ(values[field], value) << field;
        EXPECT_EQ(!values["malformed"].empty(), cases[i].malformed) << values["malformed"];
    }
}
#pragma GCC diagnostic pop

}  // namespace
