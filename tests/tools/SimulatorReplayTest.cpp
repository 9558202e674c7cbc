// `orva-ipc-sim --replay`, the real binary: a session recorded through the replay's record-all
// mode and replayed with --expect (0 when the client does the same, 1 and the report when one
// request changes); what the options change in the replay; record-missing against a second
// simulator standing in for the device; event next on the console; refused files and command
// lines.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "IpcClient.h"

#include "ChildProcess.h"
#include "TemporaryDirectory.h"
#include "WaitFor.h"

namespace {

using namespace std::chrono_literals;
using namespace Orva::Ipc::TestSupport;
using Clock = std::chrono::steady_clock;
using udp = boost::asio::ip::udp;
using Strings = std::vector<std::string>;

// Upper limit for a wait on a child process, not a pause of fixed length. How quickly an answer
// comes is checked separately, with the tighter windows of the timing test.
constexpr auto Bound = 10s;
std::string const Header = "{\"orva-ipc-conversation\":1}\n";

// Starts the simulator without waiting for a ready line, for runs that are expected to end by
// themselves. Runs that must answer requests go through Ready instead.
ChildProcess Simulator(Strings arguments)
{
    arguments.insert(arguments.begin(), ORVA_IPC_SIM);
    return ChildProcess(std::move(arguments));
}

// Starts a simulator or replay and waits for its ready line.
std::unique_ptr<ChildProcess> Ready(Strings arguments)
{
    arguments.insert(arguments.begin(), ORVA_IPC_SIM);
    auto process = std::make_unique<ChildProcess>(std::move(arguments));
    // EXPECT rather than ASSERT, because ASSERT can only return from a void function. A process
    // that did not get ready is therefore still handed back, and the caller's own checks go on.
    // The wait matters because a datagram sent before the socket is bound would get no answer.
    EXPECT_TRUE(process->WaitForOutput("orva-ipc-sim: listening on", Bound)) << process->Errors();
    return process;
}

// Stops it as a script would and gives its exit status.
std::optional<int> Stopped(std::unique_ptr<ChildProcess> const& process)
{
    // The report of the replay and its count of recorded exchanges are written on the way out, so
    // callers read Errors() and saved files after this call. Waiting for the exit also frees the
    // UDP port for the next process.
    process->Signal(SIGTERM);
    return process->WaitForExit(Bound);
}

// Blocks until the command-line client has ended. No address is passed, so a simulator or replay
// must already be listening where the client looks by default.
RunResult Cli(Strings arguments)
{
    arguments.insert(arguments.begin(), ORVA_IPC_CLI);
    return RunToEnd(std::move(arguments), Bound);
}

std::string Write(TemporaryDirectory const& directory, std::string const& name,
                  std::string const& text)
{
    std::string const path = directory.File(name);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a child process is given its path. An existing file of that name is truncated;
    // binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string Contents(std::string const& path)
{
    // A file that cannot be opened reads as an empty string, so a missing file shows up as a
    // failed comparison in the caller.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One request from a socket of its own, with the reply and how long it took.
struct Answered
{
    // Empty when nothing arrived within the limit.
    std::optional<std::string> reply;
    std::chrono::milliseconds took{0};
};

// Sends one request without the client library, so nothing is registered and no retry or key
// reordering comes between the test and the replay. The line is given without its "orva:ipc:1.0:"
// prefix.
Answered Exchange(std::string const& line, std::chrono::milliseconds limit = 3s)
{
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port for each call, so the reply comes back to this
    // socket and not to one used by an earlier exchange.
    udp::socket socket(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto const sent = Clock::now();
    socket.send_to(boost::asio::buffer("orva:ipc:1.0:" + line),
                   udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 1901));
    // A blocking receive has no time limit of its own, so poll does the waiting and receive is
    // called only once something is there.
    pollfd poller{socket.native_handle(), POLLIN, 0};
    Answered answered;
    if (::poll(&poller, 1, static_cast<int>(limit.count())) == 1) {
        // Larger than any UDP payload, so a reply is not cut; the string is then shrunk to the
        // bytes received.
        std::string reply(65536, '\0');
        reply.resize(socket.receive(boost::asio::buffer(reply)));
        answered.reply = std::move(reply);
    }
    answered.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    return answered;
}

// Three stages share one recording: the first writes it, the second repeats the session, the third
// changes one request. The inner scopes end each stage's processes before the next replay starts,
// since the replays listen on the same port.
TEST(SimulatorReplay, ASessionRecordedThenReplayedMatchesAndAChangedRequestIsNamed)
{
    TemporaryDirectory directory;
    // With no entries in it, this conversation can answer nothing by itself, so the replies have
    // to come from the device.
    std::string const empty = Write(directory, "empty.conv", Header);
    std::string const recorded = directory.File("session.conv");
    {
        // The simulator stands in for the device; the replay in front records what it answers.
        auto device = Ready({"--port", "1902", "--quiet", "--value", "Hostname=recorded-7"});
        auto recorder = Ready({"--replay", empty, "--record", "all", "--forward", "127.0.0.1:1902",
                               "--save", recorded, "--quiet"});
        // The client sorts the keys: asked for Hostname then Dhcp, it sends get:Dhcp:Hostname, and
        // that is the order found in the recording below.
        RunResult const get = Cli({"get", "Hostname", "Dhcp"});
        ASSERT_EQ(get.exitCode, 0) << get.errors;
        EXPECT_EQ(get.output, "Dhcp=true\nHostname=recorded-7\n");
        EXPECT_EQ(Stopped(recorder), 0) << recorder->Errors();
        // The three are the client's register, its get and its unregister; the command sends all
        // of them for one get.
        EXPECT_NE(recorder->Errors().find("recorded 3 exchanges into " + recorded),
                  std::string::npos)
            << recorder->Errors();
        EXPECT_EQ(Stopped(device), 0);
    }
    // The times are the forward's own, measured: any whole number.
    EXPECT_EQ(std::regex_replace(Contents(recorded), std::regex("\"ms\":[0-9]+"), "\"ms\":N"),
              Header +
                  "{\"client\":100,\"request\":\"register:100:2000\",\"reply\":\"OK\",\"ms\":N}\n"
                  "{\"client\":null,\"request\":\"get:Dhcp:Hostname\",\"reply\":"
                  "\"OK\\r\\ntrue\\r\\nrecorded-7\\r\\n\",\"ms\":N}\n"
                  "{\"client\":100,\"request\":\"unregister:100\",\"reply\":\"OK\",\"ms\":N}\n");

    // The same session against the recording alone: the device's answers, and a match.
    {
        auto replay = Ready({"--replay", recorded, "--expect", "--quiet"});
        RunResult const get = Cli({"get", "Hostname", "Dhcp"});
        EXPECT_EQ(get.exitCode, 0) << get.errors;
        EXPECT_EQ(get.output, "Dhcp=true\nHostname=recorded-7\n");
        EXPECT_EQ(Stopped(replay), 0) << replay->Errors();
        // The whole of standard error is compared, so an extra warning would fail here too.
        EXPECT_EQ(replay->Errors(),
                  "orva-ipc-sim: replay: the clients did just what " + recorded + " holds\n");
    }
    // One request changed: named when it comes, and in the report, with exit status 1.
    auto replay = Ready({"--replay", recorded, "--expect", "--quiet"});
    RunResult const changed = Cli({"get", "Hostname", "IpAddress"});
    EXPECT_NE(changed.exitCode, 0);
    EXPECT_TRUE(replay->WaitForErrors(
        "orva-ipc-sim: unexpected request: get:Hostname:IpAddress (no recorded answer)\n", Bound))
        << replay->Errors();
    EXPECT_EQ(Stopped(replay), 1);
    EXPECT_EQ(replay->Errors(),
              "orva-ipc-sim: unexpected request: get:Hostname:IpAddress (no recorded answer)\n"
              "orva-ipc-sim: replay: the clients did otherwise than " +
                  recorded +
                  " holds:\n"
                  "line 3: never sent: get:Dhcp:Hostname\n"
                  "unexpected request: get:Hostname:IpAddress (no recorded answer)\n");
}

TEST(SimulatorReplay, EachOptionChangesWhatTheReplayAnswersAndWhen)
{
    TemporaryDirectory directory;
    std::string const conversation = Write(
        directory, "timed->conv",
        Header + "{\"request\":\"get:A:B\",\"reply\":\"OK\\r\\n1\\r\\n2\\r\\n\",\"ms\":600}\n");
    struct Case
    {
        Strings options;
        std::string request;
        std::optional<std::string> reply;
        std::chrono::milliseconds atLeast;
        std::chrono::milliseconds below;  // an answer after it is too late
    };
    // The one recorded exchange took 600 ms. As recorded it must take at least 600, at x0.5 from
    // 300 up to 600, and with none less than 300, so the windows do not overlap and a wrong delay
    // fails. With any-key-order the values follow the request: B first gives 2, then 1. The
    // escapes given to --unmatched are decoded by the simulator, \x21 being the exclamation mark.
    Case const cases[] = {
        {{}, "get:A:B", "OK\r\n1\r\n2\r\n", 600ms, 3000ms},
        {{"--timing", "x0.5"}, "get:A:B", "OK\r\n1\r\n2\r\n", 300ms, 600ms},
        {{"--timing", "none"}, "get:A:B", "OK\r\n1\r\n2\r\n", 0ms, 300ms},
        // By line, the keys in another order are another request.
        {{"--timing", "none"}, "get:B:A", "ERROR no recorded answer", 0ms, 300ms},
        {{"--timing", "none", "--match", "any-key-order"},
         "get:B:A",
         "OK\r\n2\r\n1\r\n",
         0ms,
         300ms},
        {{"--unmatched", "NO\\x21\\r\\n"}, "get:C", "NO!\r\n", 0ms, 300ms},
        {{"--unmatched-silent"}, "get:C", std::nullopt, 0ms, 3000ms},
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(CommandLine(entry.options) + " " + entry.request);
        Strings arguments{"--replay", conversation, "--quiet"};
        arguments.insert(arguments.end(), entry.options.begin(), entry.options.end());
        auto replay = Ready(arguments);
        // Where silence is expected, half a second of waiting is enough to show it; the full limit
        // would only slow the test.
        Answered const answered = Exchange(entry.request, entry.reply ? 3000ms : 500ms);
        EXPECT_EQ(answered.reply, entry.reply);
        if (entry.reply) {
            EXPECT_GE(answered.took, entry.atLeast);
            EXPECT_LT(answered.took, entry.below);
        }
        // An unmatched request does not change the exit status here, because --expect is not
        // given.
        EXPECT_EQ(Stopped(replay), 0);
    }
}

TEST(SimulatorReplay, RecordMissingSavesTheDevicesAnswerBesideTheFileAsItWas)
{
    TemporaryDirectory directory;
    std::string const golden = Header +
                               "# what the device answered on the bench\n"
                               "{\"request\":\"get:Dhcp\",\"reply\":\"OK\\r\\nfalse\\r\\n\"}\n";
    std::string const conversation = Write(directory, "golden.conv", golden);
    auto device = Ready({"--port", "1902", "--quiet", "--value", "Hostname=from-the-device"});
    {
        // Without --save, the missing exchange goes into the conversation file itself.
        auto replay = Ready({"--replay", conversation, "--record", "missing", "--forward",
                             "127.0.0.1:1902", "--quiet", "--expect"});
        // The device would say true for Dhcp, its value in the first test when only Hostname was
        // set. Getting false shows that the recorded answer wins over the device.
        EXPECT_EQ(Exchange("get:Dhcp").reply, "OK\r\nfalse\r\n");
        EXPECT_EQ(Exchange("get:Hostname").reply, "OK\r\nfrom-the-device\r\n");
        // Recorded, it is no difference.
        EXPECT_EQ(Stopped(replay), 0) << replay->Errors();
    }
    // The file as it was, comment included, then the recorded exchange (its time is measured).
    std::string const saved = Contents(conversation);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It must be an ASSERT: the substr below throws if the file came out shorter than the
    // original.
    ASSERT_EQ(saved.rfind(golden, 0), 0u) << saved;
    std::string const added = saved.substr(golden.size());
    EXPECT_EQ(added.rfind("{\"client\":null,\"request\":\"get:Hostname\",\"reply\":\"OK\\r\\n"
                          "from-the-device\\r\\n\",\"ms\":",
                          0),
              0u)
        << added;
    // One line means that only the missing exchange was added; the Dhcp request, answered from the
    // file, was not recorded again.
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;

    // Now the file holds the answer: a replay without the device gives it.
    auto replay = Ready({"--replay", conversation, "--quiet", "--timing", "none"});
    EXPECT_EQ(Exchange("get:Hostname").reply, "OK\r\nfrom-the-device\r\n");
    EXPECT_EQ(Stopped(replay), 0);
    EXPECT_EQ(Stopped(device), 0);
}

TEST(SimulatorReplay, EventNextSendsTheRecordedEventsOneByOneAndComparesTheAnswers)
{
    TemporaryDirectory directory;
    std::string const conversation = Write(
        directory, "events.conv",
        Header + "{\"client\":7,\"request\":\"register:7:1907\",\"reply\":\"OK\",\"ms\":0}\n"
                 "{\"client\":7,\"event\":\"orva:ipc:1.0:door:open\",\"answer\":\"OK\"}\n"
                 "{\"client\":7,\"event\":\"orva:ipc:1.0:door:shut\",\"answer\":\"UNHANDLED\"}\n"
                 "{\"client\":7,\"request\":\"unregister:7\",\"reply\":\"OK\",\"ms\":0}\n");
    auto replay = Ready({"--replay", conversation, "--events", "on-demand", "--quiet"});
    // Before the client registers, the event waits.
    ASSERT_TRUE(replay->WriteLine("event next"));
    EXPECT_TRUE(replay->WaitForErrors("event next: line 3: event orva:ipc:1.0:door:open to client "
                                      "7 waits: client 7 is not registered",
                                      Bound))
        << replay->Errors();

    // The id has to be 7, the client the recorded events are addressed to.
    Orva::Ipc::IpcClient client(7, 70);
    Latch handled;
    client += Orva::Ipc::EventHandler{[&](Orva::Ipc::IpcEventData& event) {
                                          event.handled = true;  // both answered "OK"
                                          handled.Signal();
                                      },
                                      "door"};
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(replay->WriteLine("event next"));
    EXPECT_EQ(replay->ReadLineWith("event next:", Bound),
              "event next: line 3: event orva:ipc:1.0:door:open to client 7 answered \"OK\", "
              "as recorded");
    ASSERT_TRUE(replay->WriteLine("event next"));
    EXPECT_EQ(replay->ReadLineWith("event next:", Bound),
              "event next: line 4: event orva:ipc:1.0:door:shut to client 7 answered \"OK\", "
              "recorded \"UNHANDLED\"");
    // No wait is needed: the replay has printed both answers, and an answer follows the handler's
    // run.
    EXPECT_EQ(handled.Count(), 2);
    ASSERT_TRUE(replay->WriteLine("event next"));
    EXPECT_TRUE(replay->WaitForErrors("every recorded event has gone out", Bound));
    ASSERT_TRUE(replay->WriteLine("clients"));
    // Checked before Stop, while the client is still registered.
    EXPECT_TRUE(replay->ReadLineWith("client 7 events 127.0.0.1:1907", Bound));
    EXPECT_TRUE(client.Stop());
    ASSERT_TRUE(replay->WriteLine("quit"));
    EXPECT_EQ(replay->WaitForExit(Bound), 0);
    EXPECT_NE(replay->Errors().find("the clients did otherwise than " + conversation +
                                    " holds:\nline 4: event orva:ipc:1.0:door:shut"),
              std::string::npos)
        << replay->Errors();

    // At the recorded times, event next has nothing to do.
    auto timed = Ready({"--replay", conversation, "--quiet"});
    ASSERT_TRUE(timed->WriteLine("event next"));
    EXPECT_TRUE(timed->WaitForErrors("event next needs --events on-demand", Bound));
    EXPECT_EQ(Stopped(timed), 0);
}

TEST(SimulatorReplay, ABrokenFileIsRefusedWithItsLineBeforeAnythingIsBound)
{
    TemporaryDirectory directory;
    std::string const capture = ORVA_IPC_TEST_DATA "/conversation.pcap";
    std::string const whole = Contents(capture);
    struct Case
    {
        char const* name;
        std::string content;
        std::string message;  // after "orva-ipc-sim: FILE"
    };
    Case const cases[] = {
        {"no header", "{\"request\":\"get:A\",\"reply\":\"OK\"}\n", ":1: not a conversation file"},
        {"cut in a line", Header + "{\"request\":\"get:A\",\"reply\":\"OK\"}\n{\"requ",
         ":3: not JSON"},
        {"a reply missing", Header + "\n# note\n{\"request\":\"get:A\"}\n",
         ":4: the field \"reply\" is missing"},
        {"a capture cut short", whole.substr(0, 300), ": reading the capture at frame 4"},
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        std::string const file = Write(directory, "broken", entry.content);
        auto refused = Simulator({"--replay", file});
        // A bad file gives status 1; a bad command line, in the next test, gives 2.
        EXPECT_EQ(refused.WaitForExit(Bound), 1);
        EXPECT_EQ(refused.Output(), "");  // no ready line: nothing was bound
        std::string const errors = refused.Errors();
        EXPECT_EQ(errors.rfind("orva-ipc-sim: " + file + entry.message, 0), 0u) << errors;
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    }
    // --learn opens recordings the same way.
    std::string const state = directory.File("state.json");
    auto learnt = Simulator({"--learn", capture, "--state", state});
    EXPECT_EQ(learnt.WaitForExit(Bound), 0) << learnt.Errors();
    EXPECT_NE(Contents(state).find("\"Hostname\": \"orva-device\""), std::string::npos);
}

TEST(SimulatorReplay, CommandLinesThatMakeNoSenseExitTwoSayingWhatToDo)
{
    TemporaryDirectory directory;
    // A valid conversation, so that the options alone cause the refusals.
    std::string const conversation = Write(directory, "a.conv", Header);
    struct Case
    {
        Strings arguments;
        char const* message;  // part of the one line on standard error
    };
    // x-1 and xinf both read as numbers after the x, yet are refused as factors. The forward
    // address with port 1901 is refused because the replay listens there by default, and would be
    // forwarding to itself.
    Case const cases[] = {
        {{"--replay", conversation, "--learn", conversation, "--state", "s.json"},
         "--learn and --replay do not go together"},
        {{"--expect"}, "--expect is an option of --replay: give the conversation"},
        {{"--replay", conversation, "--state", "s.json"}, "--state does not apply to --replay"},
        {{"--replay", conversation, "--record", "missing"},
         "--record missing needs --forward ADDRESS[:PORT]"},
        {{"--replay", conversation, "--forward", "127.0.0.1:1902"},
         "--forward needs --record missing or --record all"},
        {{"--replay", conversation, "--save", "b.conv"}, "--save needs --record"},
        {{"--replay", conversation, "--record", "all", "--forward", "192.168.1.1"},
         "--forward 192.168.1.1 is not in 127.0.0.0/8"},
        {{"--replay", conversation, "--record", "all", "--forward", "127.0.0.1:1901"},
         "is the replay's own address and port"},
        {{"--replay", ORVA_IPC_TEST_DATA "/conversation.pcap", "--record", "all", "--forward",
          "127.0.0.1:1902"},
         "--record with a capture needs --save FILE"},
        {{"--replay", conversation, "--unmatched", "x", "--unmatched-silent"},
         "do not go together"},
        {{"--replay", conversation, "--timing", "x-1"}, "is not recorded, none or xF"},
        {{"--replay", conversation, "--timing", "xinf"}, "is not recorded, none or xF"},
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(CommandLine(entry.arguments));
        auto run = Simulator(entry.arguments);
        EXPECT_EQ(run.WaitForExit(Bound), 2);
        EXPECT_EQ(run.Output(), "");
        EXPECT_NE(run.Errors().find(entry.message), std::string::npos) << run.Errors();
    }
}

}  // namespace
