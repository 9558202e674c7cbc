// The command-line client against the simulator, both as the real binaries on loopback: every
// kind of operation with its output and exit status, events, the failure messages and usage
// errors. Runs in the isolated network, so the fixed ports belong to this test process.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "ChildProcess.h"

namespace {

using namespace std::chrono_literals;
using namespace Orva::Ipc::TestSupport;
using Strings = std::vector<std::string>;

// One limit for the waits on child processes below. It has to stay well above the delays the cases
// build in themselves: 300 ms replies with --delay, the 300 ms --timeout and the replies held back
// 1000 ms by --late.
constexpr auto Bound = 10s;

// Taken by value, so that the insert changes only this function's copy. The program's path has to
// come first, as in argv: Cli({"listen"}) gives ORVA_IPC_CLI, then "listen". The same list fits
// RunToEnd, for a command that ends by itself, and ChildProcess, for one the test talks to while
// it runs.
Strings Cli(Strings args)
{
    args.insert(args.begin(), ORVA_IPC_CLI);
    return args;
}

// The simulator, started and ready: its stdin takes commands, its stdout is the transcript.
class Sim
{
public:
    // A missing banner is no failure here: gtest's fatal assertions cannot be used in a
    // constructor, so the result is left in ready and each test asserts it before going on. The
    // banner names the default address and port, so options that move the simulator elsewhere
    // would leave ready false; the test that needs this starts a ChildProcess itself.
    explicit Sim(Strings options = {})
    {
        options.insert(options.begin(), ORVA_IPC_SIM);
        process = std::make_unique<ChildProcess>(options);
        ready = process->WaitForOutput("listening on 127.0.0.1:1901", Bound);
    }

    // The wait matters as much as the signal. Tests that make a new Sim in each round of a loop
    // need the previous process gone, and port 1901 free again, before the next one starts.
    ~Sim()
    {
        process->Signal(SIGTERM);
        process->WaitForExit(Bound);
    }

    bool ready = false;
    // Public, because the tests work on it directly: they write event commands to its stdin and
    // search its transcript for what the client sent. Made in the constructor's body, once the
    // program's path is in front of the options.
    std::unique_ptr<ChildProcess> process;
};

// Blocks until the command has ended, then gives its exit status, stdout and stderr together.
// Tests that must act while a command is still running, such as those of listen, use ChildProcess
// with Cli instead.
RunResult RunCli(Strings args)
{
    return RunToEnd(Cli(std::move(args)), Bound);
}

// One command line and what must come of it. The rows are filled in by position, so a new field or
// another order of fields means changing every row.
struct OperationCase
{
    Strings args;
    int exitCode;
    std::string output;     // printed on stdout, exactly
    // Searched for after the prefix "orva:ipc:1.0:". It may stop early where the rest varies, as
    // in "log:6:@System time changed to ", or end in a line feed to fix the end of the request:
    // "restart\n" does not match "restart:system", and "led:0:\n" requires an empty last field.
    std::string request;    // a request line the simulator must have received ("" for none)
    std::string errorPart;  // part of the message on stderr ("" for an empty stderr)
};

TEST(CliAgainstSimulator, EachOperationSendsItsRequestPrintsItsResultAndExits)
{
    Sim sim;
    ASSERT_TRUE(sim.ready) << sim.process->Errors();

    // In order: the writes are read back further down.
    OperationCase const cases[] = {
        {{"get", "Hostname"}, 0, "Hostname=orva-device\n", "get:Hostname", ""},
        {{"set", "NameServer2=9.9.9.9", "Hostname=box"},
         0,
         "",
         "set:Hostname=box:NameServer2=9.9.9.9",
         ""},
        {{"get", "NameServer2", "Hostname"},
         0,
         "Hostname=box\nNameServer2=9.9.9.9\n",
         "get:Hostname:NameServer2",
         ""},
        {{"set", "NoSuchKey=1"},
         1,
         "",
         "set:NoSuchKey=1",
         "set NoSuchKey: refused by the server at 127.0.0.1:1901: ERROR unknown key NoSuchKey"},
        {{"--json", "get", "Hostname"}, 0, "{\"Hostname\":\"box\"}\n", "", ""},
        {{"get", "NoSuchKey"},
         1,
         "",
         "get:NoSuchKey",
         "get NoSuchKey: refused by the server at 127.0.0.1:1901: ERROR unknown key NoSuchKey"},
        // Bytes that are not UTF-8: escaped on a terminal, kept whole in JSON.
        {{"set", "NameServer2=caf\xe9"},
         0,
         "",
         "set:NameServer2=caf\\xe9",
         ""},  // transcript escapes
        {{"--json", "get", "NameServer2"}, 0, "{\"NameServer2\":{\"hex\":\"636166e9\"}}\n", "", ""},
        {{"get", "NameServer2"}, 0, "NameServer2=caf\\xe9\n", "", ""},
        {{"set", "NameServer2=9.9.9.9"}, 0, "", "", ""},
        {{"syslog", "set", "--active", "true", "--port", "515"},
         0,
         "",
         "set:SyslogActive=true:SyslogServerAddress=0.0.0.0:SyslogServerPort=515:SyslogSeverity=6",
         ""},
        {{"syslog", "set", "--syslog-server", "10.0.0.7"},
         0,
         "",
         "set:SyslogActive=true:SyslogServerAddress=10.0.0.7:SyslogServerPort=515:SyslogSeverity=6",
         ""},
        {{"--json", "syslog", "get"},
         0,
         "{\"active\":true,\"serverAddress\":\"10.0.0.7\",\"serverPort\":515,\"severity\":6}\n",
         "get:SyslogActive:SyslogServerAddress:SyslogServerPort:SyslogSeverity",
         ""},
        {{"ip", "set", "--address", "10.0.0.9", "--mask", "255.0.0.0"},
         0,
         "",
         "set:DefaultGateway=192.168.1.1:Dhcp=false:IpAddress=10.0.0.9:NameServer=192.168.1.1:"
         "NameServer2=9.9.9.9:SubnetMask=255.0.0.0",
         ""},
        {{"ip", "get"},
         0,
         "dhcp=false\nipAddress=10.0.0.9\nsubnetMask=255.0.0.0\ndefaultGateway=192.168.1.1\n"
         "nameServer=192.168.1.1\nnameServer2=9.9.9.9\n",
         "",
         ""},
        // "None" is one form on the wire for the gateway and both name servers.
        {{"ip", "set", "--gateway", "", "--dns", "", "--dns2", "0.0.0.0"},
         0,
         "",
         "set:DefaultGateway=0.0.0.0:Dhcp=false:IpAddress=10.0.0.9:NameServer=0.0.0.0:"
         "NameServer2=0.0.0.0:SubnetMask=255.0.0.0",
         ""},
        {{"ip", "set", "--dhcp"}, 0, "", "set:Dhcp=true", ""},
        {{"time", "set", "2024-03-05T07:08:09Z"}, 0, "", "set:Time=2024-03-05T07+08+09Z", ""},
        {{"time", "set", "2024-03-05 07:08:09"}, 0, "", "set:Time=2024-03-05T07+08+09\n", ""},
        {{"time", "set"}, 0, "", "log:6:@System time changed to ", ""},
        {{"status", "4294967295"}, 0, "", "status:4294967295:100:", ""},
        {{"led", "B"}, 0, "", "led:0:b*", ""},
        {{"led", "off"}, 0, "", "led:0:\n", ""},
        {{"traffic"}, 0, "", "emitevent:dataTraffic", ""},
        {{"state-led"}, 0, "", "emitevent:updateSystemStateLed", ""},
        {{"restart"}, 0, "", "restart\n", ""},
        {{"restart", "--system"}, 0, "", "restart:system", ""},
        {{"ntp", "failure"}, 0, "", "ntp:update:failure", ""},
        {{"sd", "mount-failed"}, 0, "", "sd:mount-failed", ""},
        {{"net", "dhcp-address-acquired", "10.0.0.5"},
         0,
         "",
         "net:netcfg-dhcp-address-acquired:10.0.0.5",
         ""},
        {{"config", "unloaded", "demo"}, 0, "", "emitevent:configurationUnloaded:demo", ""},
        {{"log", "3", "disk", "almost", "full"}, 0, "", "log:3:disk almost full", ""},
        {{"send", "get:Hostname"}, 0, "OK\\r\\nbox\\r\\n\n", "", ""},
        {{"send", "frobnicate:now"},
         1,
         "ERROR unknown command\n",
         "frobnicate:now",
         "send: refused by the server at 127.0.0.1:1901: ERROR unknown command"},
        {{"send", "frobnicate:later", "--no-wait"}, 0, "", "frobnicate:later", ""},
        {{"--client-id", "42", "status", "5"}, 0, "", "status:5:42:", ""},
        {{"tz", "0"}, 0, "0\tUTC\t(UTC+00:00) Coordinated Universal Time\n", "", ""},
        {{"tz", "-5"}, 1, "", "", "no time zone has the ID -5"},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(CommandLine(test.args));
        RunResult const result = RunCli(test.args);
        EXPECT_EQ(result.exitCode, test.exitCode);
        EXPECT_EQ(result.output, test.output);
        // An empty errorPart is a check of its own: stderr must then be empty, so a stray warning
        // from a successful command fails the row. Otherwise the message need only contain the
        // part.
        if (test.errorPart.empty())
            EXPECT_EQ(result.errors, "");
        else
            EXPECT_NE(result.errors.find(test.errorPart), std::string::npos) << result.errors;
        // Written before the reply went out, but read from the pipe by another thread.
        if (!test.request.empty()) {
            EXPECT_TRUE(sim.process->WaitForOutput("orva:ipc:1.0:" + test.request, Bound));
        }
    }
    RunResult const zones = RunCli({"tz", "--list"});
    EXPECT_EQ(zones.exitCode, 0);
    // Searching backwards from position 0 can match only at the very start, so this tests a
    // prefix: 0 if the list opens with the UTC zone, npos if it does not.
    EXPECT_EQ(zones.output.rfind("0\tUTC\t", 0), 0u);
    EXPECT_GT(std::count(zones.output.begin(), zones.output.end(), '\n'), 100);
}

TEST(CliListen, PrintsEventsAnswersThemAndStopsAfterCount)
{
    Sim sim;
    ASSERT_TRUE(sim.ready) << sim.process->Errors();
    ChildProcess listen(Cli({"--client-id", "7", "listen", "doorOpened", "--count", "2"}));
    ASSERT_TRUE(listen.WaitForErrors("listening as client 7 on 127.0.0.1:1907", Bound))
        << listen.Errors();

    sim.process->WriteLine("event --to 7 doorOpened front");
    sim.process->WriteLine("event windowOpened");  // another name: answered UNHANDLED, not shown
    sim.process->WriteLine("event doorOpened back yard");

    EXPECT_EQ(listen.WaitForExit(Bound), 0);
    EXPECT_EQ(listen.Output(), "[1.0] doorOpened front\n[1.0] doorOpened back yard\n");
    // Each answer names the event it belongs to.
    for (auto const* line :
         {"-> event [7] 127.0.0.1:1907 #1 orva:ipc:1.0:doorOpened:front\n",
          "-> event [7] 127.0.0.1:1907 #3 orva:ipc:1.0:doorOpened:back:yard\n",
          "<- answer [7] 127.0.0.1:1907 #1 OK\n", "<- answer [7] 127.0.0.1:1907 #2 UNHANDLED\n",
          "<- answer [7] 127.0.0.1:1907 #3 OK\n"})
        EXPECT_TRUE(sim.process->WaitForOutput(line, Bound)) << line << sim.process->Output();
    EXPECT_TRUE(sim.process->WaitForOutput("orva:ipc:1.0:unregister:7", Bound));
}

// The server may send an event the moment it has the register: the handler is there already.
TEST(CliListen, TakesAnEventSentAsSoonAsTheServerHasTheRegister)
{
    Sim sim({"--emit", "doorOpened", "--emit-after", "0"});
    ASSERT_TRUE(sim.ready) << sim.process->Errors();
    for (int round = 1; round <= 10; ++round) {
        SCOPED_TRACE(round);
        RunResult const listen = RunCli({"listen", "--count", "1"});
        EXPECT_EQ(listen.exitCode, 0) << listen.errors;
        EXPECT_EQ(listen.output, "[1.0] doorOpened\n");
    }
    EXPECT_EQ(sim.process->Output().find("UNHANDLED"), std::string::npos) << sim.process->Output();
}

// A reader that stops reading holds the handler in its write; a stop signal still ends the
// command at once, and the exit status says that output was lost.
TEST(CliListen, StopsAtOnceWhenStandardOutputIsNotRead)
{
    if (::access("/bin/bash", X_OK) != 0)
        GTEST_SKIP() << "no /bin/bash";
    Sim sim({"--event-timeout", "100"});
    ASSERT_TRUE(sim.ready) << sim.process->Errors();
    // Standard output is a pipe to a program that never reads it; exec keeps the process ours.
    ChildProcess listen({"/bin/bash", "-c",
                         std::string("exec ") + ORVA_IPC_EMULATOR +
                             " \"$0\" \"$@\" > >(exec sleep 20 > /dev/null 2>&1)",
                         ORVA_IPC_CLI, "listen"},
                        ChildProcess::Build::Host);
    ASSERT_TRUE(listen.WaitForErrors("listening as client 99", Bound)) << listen.Errors();
    // Far more than a pipe holds: the handler blocks, and the events after it go unanswered.
    std::string const arg(300, 'x');
    for (int i = 0; i < 400; ++i)
        ASSERT_TRUE(sim.process->WriteLine("event --to 99 doorOpened " + arg));
    ASSERT_TRUE(sim.process->WaitForOutput("no-answer", Bound));

    listen.Signal(SIGTERM);
    EXPECT_EQ(listen.WaitForExit(2s), 1) << listen.Errors();
    EXPECT_TRUE(
        listen.WaitForErrors("an event was not shown whole: standard output was not read", Bound))
        << listen.Errors();
}

TEST(CliListen, StopsCleanlyOnSignalsAndAnswersAsAsked)
{
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        Sim sim;
        ASSERT_TRUE(sim.ready) << sim.process->Errors();
        ChildProcess listen(Cli({"--json", "listen", "--unhandled"}));
        ASSERT_TRUE(listen.WaitForErrors("listening as client 99", Bound)) << listen.Errors();

        // Bytes that are not UTF-8 are printed without loss, and the event is answered all the same.
        sim.process->WriteLine("event alarm 3");
        sim.process->WriteLine("event alarm caf\xe9");
        EXPECT_EQ(listen.ReadLine(Bound),
                  "{\"event\":\"alarm\",\"args\":[\"3\"],\"version\":\"1.0\",\"answer\":"
                  "\"UNHANDLED\"}");
        EXPECT_EQ(listen.ReadLine(Bound),
                  "{\"event\":\"alarm\",\"args\":[{\"hex\":\"636166e9\"}],\"version\":\"1.0\","
                  "\"answer\":\"UNHANDLED\"}");
        // The first answer may come before or after the second event goes out.
        std::set<std::string> answers;
        for (int answer = 0; answer < 2; ++answer)
            answers.insert(sim.process->ReadLineWith("<- answer [99]", Bound).value_or(""));
        EXPECT_EQ(answers, (std::set<std::string>{"<- answer [99] 127.0.0.1:1999 #1 UNHANDLED",
                                                  "<- answer [99] 127.0.0.1:1999 #2 UNHANDLED"}))
            << sim.process->Output();

        listen.Signal(signal);
        EXPECT_EQ(listen.WaitForExit(Bound), 0);
        // Stopped through the client, not killed: it unregistered.
        EXPECT_TRUE(sim.process->WaitForOutput("orva:ipc:1.0:unregister:99", Bound));
    }
}

TEST(CliListen, OtherCommandsRunAtTheSameTimeOnFreeIds)
{
    // Slow replies, so that the two commands are sure to overlap.
    Sim sim({"--delay", "300"});
    ASSERT_TRUE(sim.ready) << sim.process->Errors();
    // Started first and left running, so that it holds id 99, the one listen takes without
    // --client-id. The two commands that follow have to find other ids.
    ChildProcess listen(Cli({"listen"}));
    ASSERT_TRUE(listen.WaitForErrors("listening as client 99", Bound)) << listen.Errors();

    // Both are started before either is waited for. Run one after the other with RunCli they would
    // not overlap, and the second could take the id the first had given up.
    ChildProcess first(Cli({"--verbose", "get", "Hostname"}));
    ChildProcess second(Cli({"--verbose", "get", "Hostname"}));
    EXPECT_EQ(first.WaitForExit(Bound), 0) << first.Errors();
    EXPECT_EQ(second.WaitForExit(Bound), 0) << second.Errors();
    EXPECT_EQ(first.Output(), "Hostname=orva-device\n");
    EXPECT_EQ(second.Output(), "Hostname=orva-device\n");
    // Each said in --verbose which id it took, and no two took the same.
    auto const idOf = [](std::string const& errors) {
        // The searched text is 20 characters long, so at + 20 is where the id begins. Three
        // characters are taken: a two-digit id comes with the character after it, which is why 99
        // is compared as "99 " below. Without such a line the result is empty.
        auto const at = errors.find("orva-ipc: client id ");
        return at == std::string::npos ? std::string() : errors.substr(at + 20, 3);
    };
    EXPECT_FALSE(idOf(first.Errors()).empty()) << first.Errors();
    EXPECT_NE(idOf(first.Errors()), idOf(second.Errors()));
    EXPECT_NE(idOf(first.Errors()), "99 ");
}

// A simulator made to misbehave, a command, and the message that must follow, without its
// "orva-ipc: " prefix. Two tests use it differently. In the first, empty simOptions mean that no
// simulator runs and message is a part of stderr; in ARefusedReplyIsQuotedExactly, empty
// simOptions start one with its defaults and message is the whole of stderr.
struct FaultCase
{
    Strings simOptions;  // none: no simulator at all
    Strings cliArgs;
    std::string message;
};

// A simulator on another loopback address and a free port: --server or ORVA_IPC_SERVER takes the
// client there, requests and events alike, and --verbose says where it went and why.
TEST(CliServer, ServerFromTheOptionOrTheEnvironmentGetsRequestsAndSendsEvents)
{
    ChildProcess sim({ORVA_IPC_SIM, "--address", "127.0.0.7", "--port", "0"});
    auto const banner = sim.ReadLineWith("listening on 127.0.0.7:", Bound);
    ASSERT_TRUE(banner) << sim.Errors();
    std::string const server = banner->substr(banner->find("127.0.0.7:"));

    auto const viaOption = RunCli({"--verbose", "--server", server, "get", "Hostname"});
    EXPECT_EQ(viaOption.exitCode, 0) << viaOption.errors;
    EXPECT_EQ(viaOption.output, "Hostname=orva-device\n");
    EXPECT_NE(viaOption.errors.find("orva-ipc: server " + server + " (from --server)\n"),
              std::string::npos)
        << viaOption.errors;
    EXPECT_NE(viaOption.errors.find("events on 127.0.0.7:"), std::string::npos);
    auto const rawSend = RunCli({"--server", server, "send", "get:Hostname"});
    EXPECT_EQ(rawSend.exitCode, 0) << rawSend.errors;
    EXPECT_EQ(rawSend.output, "OK\\r\\norva-device\\r\\n\n");

    ::setenv("ORVA_IPC_SERVER", server.c_str(), 1);
    auto const viaEnvironment = RunCli({"--verbose", "get", "Hostname"});
    ::setenv("ORVA_IPC_SERVER", "127.0.0.1:9", 1);
    auto const optionWins = RunCli({"--server", server, "get", "Hostname"});
    ::setenv("ORVA_IPC_SERVER", "not-an-address", 1);
    auto const badEnvironment = RunCli({"get", "Hostname"});
    ::setenv("ORVA_IPC_SERVER", server.c_str(), 1);
    ChildProcess listen(Cli({"--client-id", "7", "listen", "--count", "1"}));
    ::unsetenv("ORVA_IPC_SERVER");

    EXPECT_EQ(viaEnvironment.exitCode, 0) << viaEnvironment.errors;
    EXPECT_NE(viaEnvironment.errors.find("orva-ipc: server " + server +
                                         " (from ORVA_IPC_SERVER, a setting for tests)\n"),
              std::string::npos)
        << viaEnvironment.errors;
    EXPECT_EQ(optionWins.exitCode, 0) << optionWins.errors;
    EXPECT_EQ(badEnvironment.exitCode, 2);
    EXPECT_NE(badEnvironment.errors.find("ORVA_IPC_SERVER: 'not-an-address'"), std::string::npos)
        << badEnvironment.errors;

    // The simulator sends events to the address the register came from.
    ASSERT_TRUE(listen.WaitForErrors("listening as client 7 on 127.0.0.7:1907", Bound))
        << listen.Errors();
    sim.WriteLine("event --to 7 doorOpened");
    EXPECT_EQ(listen.WaitForExit(Bound), 0);
    EXPECT_EQ(listen.Output(), "[1.0] doorOpened\n");
    EXPECT_TRUE(sim.WaitForOutput("<- answer [7] 127.0.0.7:1907 #1 OK", Bound)) << sim.Output();
    sim.Signal(SIGTERM);
    sim.WaitForExit(Bound);
}

TEST(CliFailures, LibraryFailurePathsGiveExitOneAndSayWhatHappened)
{
    std::string const noReply =
        "no reply from 127.0.0.1:1901 within 300 ms (is the server running?)";
    std::string const server = " from 127.0.0.1:1901: ";
    std::string const refused = ": refused by the server at 127.0.0.1:1901: ";
    // Each names what became of the request: not sent, no answer, refused, or a reply not whole.
    FaultCase const cases[] = {
        {{}, {"--wait-for-server", "get", "Hostname"}, "register: " + noReply},
        {{"--drop", "--fault-on", "get"}, {"get", "Hostname"}, "get Hostname: " + noReply},
        {{"--late", "1000", "--fault-on", "set"}, {"set", "a=b"}, "set a: " + noReply},
        {{"--other-port", "--fault-on", "status"},
         {"status", "1"},
         "status: " + noReply + "; dropped a reply from unexpected source 127.0.0.1:"},
        {{"--other-port", "--fault-on", "get"},
         {"send", "get:Hostname"},
         "send: " + noReply + "; dropped a reply from unexpected source 127.0.0.1:"},
        {{"--reply-bytes", "OK\\r\\n" + std::string(1200, 'a') + "\\r\\n", "--fault-on", "get"},
         {"send", "get:Hostname"},
         "send: malformed reply" + server + "reply of 1206 bytes: longer than the 1000-byte"},
        {{"--drop", "--fault-on", "register"}, {"traffic"}, "register: " + noReply},
        {{"--reply-bytes", "", "--fault-on", "get"},
         {"get", "Hostname"},
         "get Hostname: no reply from 127.0.0.1:1901 within 300 ms: the server sent only an empty "
         "datagram, which answers nothing"},
        {{"--reply-bytes", "ERROR busy", "--fault-on", "led"},
         {"led", "o"},
         "led" + refused + "ERROR busy"},
        {{"--reply-bytes", "UNHANDLED", "--fault-on", "get"},
         {"get", "Hostname"},
         "get Hostname" + refused + "UNHANDLED"},
        {{"--reply-bytes", "OK\\r\\norva", "--fault-on", "get"},
         {"get", "Hostname"},
         "get Hostname: malformed reply" + server + "OK\\r\\norva (no CR LF after the value)"},
        {{"--reply-bytes", "OK", "--fault-on", "get"},
         {"get", "Hostname", "IpAddress"},
         "get: the reply" + server.substr(0, server.size() - 2) +
             " held 0 of 2 values; no value for Hostname, IpAddress"},
        {{"--reply-bytes", "OK\\r\\n" + std::string(1200, 'a') + "\\r\\n", "--fault-on", "get"},
         {"get", "Hostname"},
         "get Hostname: malformed reply" + server +
             "reply of 1206 bytes: longer than the 1000-byte"},
        {{"--quiet"},
         {"set", "Hostname=" + std::string(70000, 'a')},
         "set Hostname: not sent: 70026 bytes do not fit into one datagram"},
        // Short replies: the keys past the last value are named.
        {{"--reply-bytes", "OK\\r\\norva\\r\\n", "--fault-on", "get"},
         {"get", "Hostname", "IpAddress"},
         "get: the reply" + server.substr(0, server.size() - 2) +
             " held 1 of 2 values; no value for IpAddress"},
        // The six keys of the IP configuration, in the order the request names them.
        {{"--reply-bytes", "OK\\r\\n192.168.1.1\\r\\n", "--fault-on", "get"},
         {"ip", "get"},
         "ip get: the reply" + server.substr(0, server.size() - 2) +
             " held 1 of 6 values; no value for Dhcp, IpAddress, NameServer, NameServer2, "
             "SubnetMask"},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.message);
        std::unique_ptr<Sim> sim;
        if (!test.simOptions.empty()) {
            sim = std::make_unique<Sim>(test.simOptions);
            ASSERT_TRUE(sim->ready) << sim->process->Errors();
        }
        Strings args{"--timeout", "300"};
        args.insert(args.end(), test.cliArgs.begin(), test.cliArgs.end());
        auto const started = std::chrono::steady_clock::now();
        RunResult const result = RunCli(args);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.output, "");
        EXPECT_NE(result.errors.find("orva-ipc: " + test.message), std::string::npos)
            << result.errors;
    }

    // --verbose shows the library's own records of the failure, the server's reply included,
    // with its control bytes escaped.
    Sim sim({"--reply-bytes", "ERROR\\r\\nbusy", "--fault-on", "led"});
    ASSERT_TRUE(sim.ready);
    RunResult const verbose = RunCli({"--verbose", "led", "o"});
    EXPECT_EQ(verbose.exitCode, 1);
    EXPECT_NE(verbose.errors.find("Send Result = ERROR\\r\\nbusy)"), std::string::npos)
        << verbose.errors;
    EXPECT_EQ(verbose.errors.find('\r'), std::string::npos) << verbose.errors;
}

// Output that could not be written is output lost: each command says so and exits 1, and listen
// stops instead of answering events nobody sees. The simulator's help is held to the same.
TEST(CliFailures, OutputThatCannotBeWrittenGivesExitOne)
{
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    Sim sim({"--emit", "doorOpened", "--emit-after", "0"});
    ASSERT_TRUE(sim.ready) << sim.process->Errors();
    struct Case
    {
        char const* program;
        Strings arguments;
        char const* message;
    };
    Case const cases[] = {
        {ORVA_IPC_CLI, {"get", "Hostname"}, "orva-ipc: writing the output failed\n"},
        {ORVA_IPC_CLI, {"--json", "get", "Hostname"}, "orva-ipc: writing the output failed\n"},
        {ORVA_IPC_CLI, {"send", "get:Hostname"}, "orva-ipc: writing the output failed\n"},
        {ORVA_IPC_CLI, {"tz", "--list"}, "orva-ipc: writing the output failed\n"},
        {ORVA_IPC_CLI, {"--help"}, "orva-ipc: writing the output failed\n"},
        {ORVA_IPC_CLI, {"listen"}, "orva-ipc: writing the output failed\n"},
        {ORVA_IPC_SIM, {"--help"}, "orva-ipc-sim: writing the output failed\n"},
    };
    for (auto const& [program, arguments, message] : cases) {
        SCOPED_TRACE(std::string(program) + " " + arguments.back());
        // The shell only points standard output at the full device; the program runs as always.
        Strings argv{"/bin/sh", "-c",
                     std::string("exec ") + ORVA_IPC_EMULATOR + " \"$0\" \"$@\" > /dev/full",
                     program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        RunResult const result = RunToEnd(argv, Bound, ChildProcess::Build::Host);
        EXPECT_EQ(result.exitCode, 1) << result.errors;
        EXPECT_NE(result.errors.find(message), std::string::npos) << result.errors;
    }
}

// With no server the command ends at once, long before its reply wait, and names the address it
// was given; a server that is there is reached as always.
TEST(CliFailures, NoServerFailsAtOnceNamingTheAddress)
{
    for (auto const& server : {std::string("127.0.0.1"), std::string("127.0.0.9:2905")}) {
        SCOPED_TRACE(server);
        auto const started = std::chrono::steady_clock::now();
        RunResult const result = RunCli({"--server", server, "get", "Hostname"});
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        EXPECT_EQ(result.exitCode, 1);
        std::string const address = server.find(':') == std::string::npos ? server + ":1901"
                                                                          : server;
        EXPECT_EQ(result.errors, "orva-ipc: register: nothing listens on " + address +
                                     " (is the server running? --wait-for-server waits for one)\n");
    }
}

// A refused reply is quoted whole and alone, its control bytes escaped: also a reply that ends
// as the library's record of it does, or holds the words the record puts before it.
TEST(CliFailures, ARefusedReplyIsQuotedExactly)
{
    std::string const refused = ": refused by the server at 127.0.0.1:1901: ";
    FaultCase const cases[] = {
        {{"--reply-bytes", "ERROR busy", "--fault-on", "led"},
         {"led", "o"},
         "led" + refused + "ERROR busy"},
        {{"--reply-bytes", "UNHANDLED", "--fault-on", "get"},
         {"get", "Hostname"},
         "get Hostname" + refused + "UNHANDLED"},
        {{"--reply-bytes", "ERROR busy", "--fault-on", "get"},
         {"get", "Hostname", "IpAddress"},
         "get" + refused + "ERROR busy"},
        {{"--reply-bytes", "ERROR\\r\\nbusy\\r\\n", "--fault-on", "led"},
         {"led", "o"},
         "led" + refused + "ERROR\\r\\nbusy\\r\\n"},
        {{"--reply-bytes", "ERROR (see the log).", "--fault-on", "led"},
         {"led", "o"},
         "led" + refused + "ERROR (see the log)."},
        {{"--reply-bytes", "ERROR a', Send Result = b", "--fault-on", "led"},
         {"led", "o"},
         "led" + refused + "ERROR a', Send Result = b"},
        {{}, {"set", "NoSuchKey=1"}, "set NoSuchKey" + refused + "ERROR unknown key NoSuchKey"},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.message);
        // Made in every round, also for the row without options: there the refusal is the
        // simulator's own, for a key it does not know, and not one given with --reply-bytes.
        Sim sim(test.simOptions);
        ASSERT_TRUE(sim.ready) << sim.process->Errors();
        RunResult const result = RunCli(test.cliArgs);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.output, "");
        // Compared as a whole, unlike in the test before: text added around the quoted reply, or a
        // second line on stderr, fails the row.
        EXPECT_EQ(result.errors, "orva-ipc: " + test.message + "\n");
    }
}

// The arguments are valid and the server is running; only the client's own port, 1900 + 42 = 1942,
// is in use. The result is therefore status 1, a failure at run time, and not the 2 of a usage
// error.
TEST(CliFailures, TakenClientPortNamesTheIdAndThePort)
{
    Sim sim;
    ASSERT_TRUE(sim.ready);
    boost::asio::io_context context;
    // This constructor opens and binds the socket at once, and the port stays taken until the end
    // of the test. The context is declared first because it has to outlive the socket.
    boost::asio::ip::udp::socket holder(context,
                                        {boost::asio::ip::make_address("127.0.0.1"), 1942});

    RunResult const result = RunCli({"--client-id", "42", "get", "Hostname"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.errors.find("client id 42: port 1942 on 127.0.0.1 is taken"),
              std::string::npos)
        << result.errors;
    // Nothing was sent: the client could not even be made.
    EXPECT_EQ(sim.process->Output().find("register:42"), std::string::npos);
}

TEST(CliUsage, BadArgumentsExitTwoAndHelpExitsZero)
{
    struct UsageCase
    {
        Strings args;
        int exitCode;
        std::string errorPart;
    };
    UsageCase const cases[] = {
        {{}, 2, "A subcommand is required"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"get"}, 2, "KEY is required"},
        {{"set", "Hostname"}, 2, "expected KEY=VALUE"},
        {{"set", "=x"}, 2, "expected KEY=VALUE"},
        {{"set", "Hostname=a:b"}, 2, "may not hold ':'"},
        {{"get", "Host:name"}, 2, "may not hold ':'"},
        // The empty key would go out as the protocol's no-key form.
        {{"get", ""}, 2, "KEY: a key may not be empty"},
        {{"get", "Hostname", ""}, 2, "KEY: a key may not be empty"},
        // A name or detail is the last field: a ':' or line end would make two fields of it.
        {{"config", "loaded", "a:b"}, 2, "NAME: may not hold ':'"},
        {{"config", "unloaded", "a\nb"}, 2, "NAME: may not hold LF"},
        {{"net", "unknown", "x:y"}, 2, "DETAIL: may not hold ':'"},
        {{"net", "unknown", "x\r"}, 2, "DETAIL: may not hold CR"},
        {{"ip", "set", "--address", "fe80::1"}, 2, "is not an IPv4 address"},
        {{"ip", "set", "--address", "notanip"}, 2, "is not an IPv4 address"},
        {{"ip", "set", "--mask", "255.255.255.256"}, 2, "is not an IPv4 address"},
        {{"set", "A=1", "A=2"}, 2, "key 'A' is given twice"},
        {{"status", "-1"}, 2, "STATUS: '-1' is not a status number from 0 to 4294967295"},
        {{"status", "4294967296"}, 2, "from 0 to 4294967295"},
        // A mistaken option is named, with what the command takes instead.
        {{"ip", "set", "--ip", "1.2.3.4"},
         2,
         "unknown option --ip for 'ip set' (its options: --dhcp, --address, --mask, --gateway, "
         "--dns, --dns2)"},
        {{"--port", "1902", "get", "Hostname"}, 2, "as in --server 127.0.0.1:1902"},
        {{"--server", "127.0.0.7", "get", "Hostname", "--port=1902"},
         2,
         "as in --server 127.0.0.7:1902"},
        {{"--client-id", "1", "get", "a"}, 2, "would listen on the server's port 1901"},
        // Parsed once: what passes the check is the id that is used.
        {{"--client-id", "0x1", "get", "a"}, 2, "would listen on the server's port 1901"},
        {{"--client-id", "63636", "get", "a"}, 2, "outside 1..65535"},
        {{"--client-id", "-1900", "get", "a"}, 2, "outside 1..65535"},
        {{"--timeout", "0", "get", "a"}, 2, "--timeout"},
        {{"led", "purple"}, 2, "purple"},
        {{"time", "set", "2024-13-01T00:00:00"}, 2, "expected a date"},
        {{"time", "set", "2023-02-29T10:00:00"}, 2, "expected a date that exists"},
        {{"time", "set", "2023-04-31T10:00:00"}, 2, "expected a date that exists"},
        {{"time", "set", "yesterday"}, 2, "expected a date"},
        {{"time"}, 2, "A subcommand is required"},
        {{"syslog", "set"}, 2, "At least 1 option"},
        {{"syslog", "set", "--port", "70000"}, 2, "--port"},
        {{"ip", "set", "--dhcp", "--address", "10.0.0.1"}, 2, "excludes"},
        {{"sd", "sideways"}, 2, "sideways"},
        {{"tz"}, 2, "give either a time-zone ID or --list"},
        {{"tz", "3", "--list"}, 2, "excludes"},
        {{"listen", "--count", "0"}, 2, "--count: Value 0 not in range 1 to 2147483647"},
        {{"monitor", "--count", "0"}, 2, "--count: Value 0 not in range 1 to 18446744073709551615"},
        // The syslog server has its own option; --server after it is the IPC server's.
        {{"syslog", "set", "--server", "10.0.0.7"}, 2, "is not ADDRESS[:PORT]"},
        {{"syslog", "set", "--server", "10.0.0.7"},
         2,
         "--server names the IPC server to talk to; the syslog server's address is "
         "--syslog-server"},
        {{"--server", "10.0.0.1", "get", "a"}, 2, "is not ADDRESS[:PORT]"},
        {{"--server", "127.0.0.7:0", "get", "a"}, 2, "is not ADDRESS[:PORT]"},
        {{"--server", "127.0.0.7:2000", "--client-id", "100", "get", "a"},
         2,
         "would listen on the server's port 2000"},
        {{"--help"}, 0, ""},
        {{"listen", "--help"}, 0, ""},
        {{"syslog", "set", "--help"}, 0, ""},
    };
    // The names' column stays apart from the descriptions, and the options of which one is
    // needed are named.
    RunResult const help = RunCli({"ip", "set", "--help"});
    EXPECT_NE(help.output.find("\n[At least 1 of these options: --dhcp, --address, --mask, "
                               "--gateway, --dns, --dns2]\n"),
              std::string::npos)
        << help.output;
    EXPECT_NE(help.output.find("\n  --dns TEXT                  First name server"),
              std::string::npos)
        << help.output;
    EXPECT_NE(help.output.find("Subnet mask (not with --dhcp)\n"), std::string::npos);
    for (auto const& program : {std::string(ORVA_IPC_CLI), std::string(ORVA_IPC_SIM)}) {
        SCOPED_TRACE(program);
        RunResult const version = RunToEnd({program, "--version"});
        EXPECT_EQ(version.exitCode, 0);
        std::string const name = program.substr(program.rfind('/') + 1);
        EXPECT_EQ(version.output, name + " " + ORVA_IPC_PROJECT_VERSION + ", protocol 1.0\n");
    }
    // No simulator: a usage error must be found before anything is sent.
    for (auto const& test : cases) {
        SCOPED_TRACE(CommandLine(test.args));
        RunResult const result = RunCli(test.args);
        EXPECT_EQ(result.exitCode, test.exitCode);
        if (test.exitCode == 0)
            EXPECT_NE(result.output.find("Usage: "), std::string::npos);
        else
            EXPECT_NE(result.errors.find(test.errorPart), std::string::npos) << result.errors;
    }
}

}  // namespace
