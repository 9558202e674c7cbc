// The real orva-ipc-sim binary: its ready line, the state file across a kill -9, the refusal of a
// corrupt state file and of a taken port, events typed on its standard input and how their answers
// pair, and a clean stop.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "IpcClient.h"
#include "testing/LoopbackClaim.h"

#include "ChildProcess.h"
#include "RawPeer.h"
#include "WaitFor.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using udp = boost::asio::ip::udp;
using Orva::Ipc::TestSupport::ChildProcess;
using Orva::Ipc::TestSupport::RawPeer;

// The longest wait for a step of the simulator, not a pause: raising it slows failing tests only.
constexpr auto Bound = 5s;

// One run of the simulator with its standard streams on pipes.
ChildProcess StartSimulator(std::vector<std::string> arguments)
{
    // The program comes first, as the child's argument list begins with its own path.
    arguments.insert(arguments.begin(), ORVA_IPC_SIM);
    return ChildProcess(std::move(arguments));
}

// A plain request socket that keeps every reply with the port it came from.
class PlainClient
{
public:
    // Port 0 lets the system pick a free port, so two clients open at the same time cannot take
    // each other's replies.
    PlainClient() : socket(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {}

    void Send(std::string const& line)
    {
        socket.send_to(boost::asio::buffer("orva:ipc:1.0:" + line),
                       udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 1901));
    }

    // The next reply and its source port, or nullopt when none came within `limit`.
    std::optional<std::pair<std::string, unsigned>> Receive(std::chrono::milliseconds limit)
    {
        // receive_from would block without end if a reply was dropped, so the socket is polled
        // first. A timeout and a failed poll both come back as nullopt.
        pollfd poller{socket.native_handle(), POLLIN, 0};
        if (::poll(&poller, 1, static_cast<int>(limit.count())) <= 0)
            return std::nullopt;
        // The buffer is larger than any UDP datagram, so no reply is cut short. The resize then
        // trims it to the number of bytes received.
        std::string reply(65536, '\0');
        udp::endpoint source;
        reply.resize(socket.receive_from(boost::asio::buffer(reply), source));
        return std::make_pair(reply, unsigned(source.port()));
    }

private:
    // Must stay declared before the socket: members are built in this order and destroyed in
    // reverse, and the socket needs its context for its whole life.
    boost::asio::io_context io;
    udp::socket socket;
};

// One request and its reply over a plain socket, so that the test depends on nothing but bytes.
std::optional<std::string> Exchange(std::string const& line)
{
    // A fresh socket for each exchange means that a late reply to an earlier request cannot be
    // taken for this one.
    PlainClient client;
    client.Send(line);
    auto reply = client.Receive(3s);
    if (!reply)
        return std::nullopt;
    return reply->first;
}

std::string TempPath(std::string const& name)
{
    // The process id keeps test programs running side by side from sharing a file.
    return testing::TempDir() + "orva-ipc-sim-" + std::to_string(::getpid()) + "-" + name;
}

std::string ReadFile(std::string const& path)
{
    // Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty
    // text, not as an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SimulatorProcess, AcceptedSetSurvivesKillNine)
{
    std::string const state = TempPath("state.json");
    // A file left by an aborted run would otherwise supply values to this one.
    std::remove(state.c_str());
    {
        auto sim = StartSimulator({"--state", state, "--quiet"});
        // The ready line must be awaited before any request: a datagram sent before the port is
        // bound is lost, not queued.
        ASSERT_EQ(sim.ReadLine(Bound), "orva-ipc-sim: listening on 127.0.0.1:1901");
        // A field without '=' continues the value before it; bytes that are not UTF-8 are kept.
        ASSERT_EQ(Exchange("set:Hostname=kept:after:kill:SyslogServerPort=600:"
                           "SyslogServerAddress=caf\xe9"),
                  "OK");
        // The two refused sets must change nothing, as the get after the restart still finds the
        // Hostname accepted before them.
        EXPECT_EQ(Exchange("set:Hostname=a\r\nb"), "ERROR bad value Hostname");
        EXPECT_EQ(Exchange("set:NoSuchKey=1"), "ERROR unknown key NoSuchKey");
        // SIGKILL cannot be caught, so the simulator has no chance to save on the way out. What
        // the next one loads had to be in the file already.
        sim.Signal(SIGKILL);
        // Death by a signal is reported the way a shell does it: 128 + 9 = 137.
        EXPECT_EQ(sim.WaitForExit(Bound), 128 + SIGKILL);
    }
    // --value wins over what the file holds.
    auto sim = StartSimulator({"--state", state, "--quiet", "--value", "SyslogServerPort=700"});
    ASSERT_TRUE(sim.ReadLine(Bound));
    // The values come in the order of the keys asked for, each ended by CR LF. The port is 700
    // from the option, not the 600 that was set and saved.
    EXPECT_EQ(Exchange("get:Hostname:SyslogServerAddress:SyslogServerPort"),
              "OK\r\nkept:after:kill\r\ncaf\xe9\r\n700\r\n");
    // A second simulator on the same file would lose sets of one of them: it is refused.
    auto second = StartSimulator({"--state", state, "--port", "1950"});
    // With port 1950 the two do not compete for a port, so only the lock can be the reason for the
    // refusal.
    EXPECT_EQ(second.WaitForExit(Bound), 1);
    EXPECT_EQ(second.Errors(), "orva-ipc-sim: state file " + state +
                                   " is in use by another simulator (it holds " + state +
                                   ".lock)\n");
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.WaitForExit(Bound), 0);
    // A clean stop leaves the state file alone, without its lock.
    EXPECT_NE(::access((state + ".lock").c_str(), F_OK), 0);
    // Read only after the exit, when nothing writes to the file any more.
    auto const saved = nlohmann::json::parse(ReadFile(state));
    EXPECT_EQ(saved["values"]["Hostname"], "kept:after:kill");
    // The bytes 63 61 66 e9 are no valid UTF-8, so a JSON string cannot hold them. The value is
    // saved as an object with its hex digits instead.
    EXPECT_EQ(saved["values"]["SyslogServerAddress"], nlohmann::json({{"hex", "636166e9"}}));
    std::remove(state.c_str());
    std::remove((state + ".lock").c_str());
}

TEST(SimulatorProcess, LearnsAStateFileFromAConversationThatAPlainSimulatorThenServes)
{
    std::string const conversation = TempPath("learn.conv");
    std::string const state = TempPath("learn.json");
    std::remove(state.c_str());
    {
        // The inner block closes the stream, so the conversation is complete on disk before the
        // simulator opens it.
        std::ofstream out(conversation);
        // A header line, then one JSON object for each exchange. The get yields Dhcp=true and
        // Hostname=device-7, the set then changes Hostname to "renamed", and the Banner of 995
        // bytes is one byte too long. That leaves two values to learn.
        out << "{\"orva-ipc-conversation\":1}\n"
               "{\"client\":3,\"request\":\"get:Dhcp:Hostname\",\"reply\":\"OK\\r\\ntrue\\r\\n"
               "device-7\\r\\n\",\"ms\":2}\n"
               "{\"client\":3,\"request\":\"set:Hostname=renamed\",\"reply\":\"OK\",\"ms\":1}\n"
               "{\"client\":3,\"request\":\"set:Banner="
            << std::string(995, 'x') << "\",\"reply\":\"OK\",\"ms\":1}\n";
    }
    auto learn = StartSimulator({"--learn", conversation, "--state", state});
    // The value a get reply could not carry whole is named and refused; the others are written.
    EXPECT_EQ(learn.WaitForExit(Bound), 1);
    // "OK" and CR LF, the value, and its CR LF make 4 + 994 + 2 = 1000 bytes for the longest value
    // allowed.
    EXPECT_EQ(learn.Errors(), "orva-ipc-sim: not learnt: Banner: its value of 995 bytes is longer "
                              "than a get reply can carry (994)\n");
    EXPECT_EQ(learn.Output(),
              "orva-ipc-sim: learnt 2 values from " + conversation + " into " + state + "\n");
    {
        auto sim = StartSimulator({"--state", state, "--quiet"});
        ASSERT_EQ(sim.ReadLine(Bound), "orva-ipc-sim: listening on 127.0.0.1:1901");
        // "renamed" shows that the later set won over the value the earlier get had reported.
        EXPECT_EQ(Exchange("get:Dhcp:Hostname"), "OK\r\ntrue\r\nrenamed\r\n");
        sim.Signal(SIGTERM);
        EXPECT_EQ(sim.WaitForExit(Bound), 0);
    }

    auto noState = StartSimulator({"--learn", conversation});
    // A mistake in the options gives exit status 2; a file with bad content, as in the next step,
    // gives 1.
    EXPECT_EQ(noState.WaitForExit(Bound), 2);
    EXPECT_EQ(noState.Errors(), "orva-ipc-sim: --learn needs --state FILE to write to\n");
    {
        std::ofstream out(conversation);
        out << "{\"orva-ipc-conversation\":1}\n{\"request\":\"get:Dhcp\"}\n";
    }
    auto corrupt = StartSimulator({"--learn", conversation, "--state", state});
    EXPECT_EQ(corrupt.WaitForExit(Bound), 1);
    EXPECT_EQ(corrupt.Errors(),
              "orva-ipc-sim: " + conversation + ":2: the field \"reply\" is missing\n");
    std::remove(conversation.c_str());
    std::remove(state.c_str());
    std::remove((state + ".lock").c_str());
}

TEST(SimulatorProcess, RefusesACorruptStateFileAndATakenPortWithOneLine)
{
    struct Case
    {
        char const* name;
        char const* content;  // of the state file
        char const* message;  // part of the one line on standard error
    };
    // The files go wrong in different depths: text cut off in the middle, JSON of the wrong shape,
    // a value of the wrong type, and values that parse but are refused for their bytes. The hex
    // digits 6100 stand for an "a" followed by NUL.
    Case const cases[] = {
        {"not JSON", "{\"values\": {\"Dhcp\": \"tr", "is not valid JSON"},
        {"no values object", "[1, 2]", "does not hold an object"},
        {"a value not a string", "{\"values\": {\"Dhcp\": true}}", "\"Dhcp\" is neither a string"},
        {"a value that splits replies", "{\"values\": {\"Dhcp\": \"a\\r\\nb\"}}",
         "\"Dhcp\" is refused: its value holds CR, LF or NUL"},
        {"a hex value with NUL", "{\"values\": {\"Dhcp\": {\"hex\": \"6100\"}}}",
         "\"Dhcp\" is refused: its value holds CR, LF or NUL"},
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        std::string const state = TempPath("corrupt.json");
        std::ofstream(state) << entry.content;
        auto sim = StartSimulator({"--state", state});
        EXPECT_EQ(sim.WaitForExit(Bound), 1);
        std::string const errors = sim.Errors();
        EXPECT_NE(errors.find(entry.message), std::string::npos) << errors;
        // Exactly one line feed means exactly one line of message.
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        // Never replaced: the file is what it was.
        EXPECT_EQ(ReadFile(state), entry.content);
        std::remove(state.c_str());
    }

    auto directory = StartSimulator({"--state", testing::TempDir()});
    EXPECT_EQ(directory.WaitForExit(Bound), 1);
    EXPECT_NE(directory.Errors().find("is not a regular file"), std::string::npos)
        << directory.Errors();

    auto first = StartSimulator({"--quiet"});
    // Waiting for the ready line makes sure that the first simulator holds the port; otherwise
    // either of the two could win it.
    ASSERT_TRUE(first.ReadLine(Bound));
    auto second = StartSimulator({"--quiet"});
    EXPECT_EQ(second.WaitForExit(Bound), 1);
    EXPECT_EQ(second.Errors(), "orva-ipc-sim: port 1901 on 127.0.0.1 is in use\n");
    // The refused simulator must not have announced that it listens.
    EXPECT_FALSE(second.ReadLine(100ms));

    auto outside = StartSimulator({"--address", "192.168.1.1", "--port", "1902"});
    EXPECT_EQ(outside.WaitForExit(Bound), 2);
}

// --fault-on with a word that is no command would start and fault nothing.
TEST(SimulatorProcess, RefusesAFaultForAWordThatIsNoCommand)
{
    // Port 0 rules out a taken port as the cause of the refusal.
    auto misspelt = StartSimulator({"--drop", "--fault-on", "gett", "--port", "0"});
    EXPECT_EQ(misspelt.WaitForExit(Bound), 2);
    EXPECT_NE(
        misspelt.Errors().find("'gett' is no command of the protocol: register, unregister, "
                               "get, set, emitevent, log, status, led, restart, ntp, sd, net"),
        std::string::npos)
        << misspelt.Errors();
}

// A key or value that a request could not name or a reply could not carry is refused the same
// way from the state file and from --value.
TEST(SimulatorProcess, TheStateFileAndValueOptionRefuseTheSameEntries)
{
    struct Case
    {
        std::string key;
        std::string value;
        char const* why;  // part of both messages
    };
    // A colon separates the fields of a request, so the key "a:b" would be read as two keys. The
    // last case is one byte over the longest value.
    Case const cases[] = {
        {"", "x", "its key is empty or holds"},
        {"a:b", "x", "its key is empty or holds"},
        {"a\r\nb", "x", "its key is empty or holds"},
        {"Hostname", std::string(995, 'v'), "its value of 995 bytes is longer than a get reply"},
    };
    for (auto const& entry : cases) {
        // The JSON form makes an empty key and the CR LF visible in the trace.
        SCOPED_TRACE(nlohmann::json(entry.key).dump());
        std::string const state = TempPath("entry.json");
        nlohmann::json document;
        document["values"][entry.key] = entry.value;
        // dump() escapes CR and LF, so the document is valid JSON and it is the check of the
        // entries that refuses it.
        std::ofstream(state) << document.dump();
        auto fromFile = StartSimulator({"--state", state});
        EXPECT_EQ(fromFile.WaitForExit(Bound), 1);
        EXPECT_NE(fromFile.Errors().find(entry.why), std::string::npos) << fromFile.Errors();
        std::remove(state.c_str());

        auto fromOption = StartSimulator({"--value", entry.key + "=" + entry.value});
        // The same entry gives 1 from the file and 2 from the option; only the reason is shared.
        EXPECT_EQ(fromOption.WaitForExit(Bound), 2);
        // An empty key is no KEY=VALUE at all; the others are refused for the same reason.
        if (!entry.key.empty()) {
            EXPECT_NE(fromOption.Errors().find(entry.why), std::string::npos)
                << fromOption.Errors();
        }
    }
    // The longest value that fits is taken.
    auto longest = StartSimulator({"--quiet", "--value", "Hostname=" + std::string(994, 'v')});
    ASSERT_TRUE(longest.ReadLine(Bound));
    // The reply carries all 994 bytes, which proves that the limit is exact: 995 is refused above.
    EXPECT_EQ(Exchange("get:Hostname"), "OK\r\n" + std::string(994, 'v') + "\r\n");
}

// An over-long console line is thrown away whole: no tail of it runs as a command.
TEST(SimulatorProcess, AnOverLongCommandLineIsThrownAwayWhole)
{
    auto sim = StartSimulator({"--quiet"});
    ASSERT_EQ(sim.ReadLine(Bound), "orva-ipc-sim: listening on 127.0.0.1:1901");
    // 69632 is 65536 + 4096, so "quit" lies well past the limit. If the tail were run as a
    // command, the simulator would end here.
    ASSERT_TRUE(sim.WriteLine(std::string(69632, 'x') + "quit"));
    // The second line is built of many short words and grows to 81920 bytes. Wherever it were cut,
    // the rest would look like a command and add a message to the exact text compared below.
    std::string event = "event";
    while (event.size() < 80 * 1024)
        event += " y";
    ASSERT_TRUE(sim.WriteLine(event));
    // The line after them is a command again.
    ASSERT_TRUE(sim.WriteLine("nothing"));
    // Lines are handled in order, so once this message is there, those for the two long lines are
    // there too.
    ASSERT_TRUE(Orva::Ipc::TestSupport::WaitFor(
        [&] { return sim.Errors().find("unknown command 'nothing'") != std::string::npos; },
        Bound));
    // Still running, so the "quit" at the end of the first line was not obeyed.
    EXPECT_FALSE(sim.WaitForExit(100ms));
    std::string const errors = sim.Errors();
    EXPECT_EQ(errors,
              "orva-ipc-sim: a command line longer than 65536 bytes was thrown away\n"
              "orva-ipc-sim: a command line longer than 65536 bytes was thrown away\n"
              "orva-ipc-sim: unknown command 'nothing' (event [--to ID] NAME [ARGS...], clients, "
              "quit)\n");
    ASSERT_TRUE(sim.WriteLine("quit"));
    EXPECT_EQ(sim.WaitForExit(Bound), 0);
}

TEST(SimulatorProcess, EventTypedOnStandardInputReachesTheClientAndItsAnswerIsShown)
{
    auto sim = StartSimulator({"--json", "--emit", "welcome:1", "--emit-after", "0"});
    ASSERT_EQ(sim.ReadLine(Bound), "orva-ipc-sim: listening on 127.0.0.1:1901");

    Orva::Ipc::IpcClient client(7, 70);
    // The handler fills `args` before it signals, and the test reads `args` only after waiting for
    // the latch. Signalling first would let the test read them too early.
    Orva::Ipc::TestSupport::Latch handled;
    std::vector<std::string> args;
    client += Orva::Ipc::EventHandler{[&](Orva::Ipc::IpcEventData& event) {
                                          args = event.args;
                                          event.handled = true;
                                          handled.Signal();
                                      },
                                      "hello"};
    // The handler is added before the start, so no event can arrive ahead of it.
    ASSERT_TRUE(client.Start());
    // The --emit event comes right after the register; no handler takes it.
    ASSERT_TRUE(sim.ReadLineWith("\"UNHANDLED\"", Bound));

    ASSERT_TRUE(sim.WriteLine("clients"));
    auto const listed = sim.ReadLineWith("\"kind\":\"client\"", Bound);
    ASSERT_TRUE(listed);
    EXPECT_NE(listed->find("\"events\":\"127.0.0.1:1907\""), std::string::npos);

    // The words after the event name become its arguments, here x and y, and --to picks the client
    // by its id.
    ASSERT_TRUE(sim.WriteLine("event --to 7 hello x y"));
    EXPECT_TRUE(handled.WaitFor(1, 5s));
    // The answer to the --emit event was UNHANDLED; this one must carry number 2 and the "OK" of a
    // handled event.
    auto const answered = sim.ReadLineWith("\"kind\":\"answer\"", Bound);
    ASSERT_TRUE(answered);
    auto const answer = nlohmann::json::parse(*answered);
    EXPECT_EQ(answer["client"], 7);
    EXPECT_EQ(answer["data"], "OK");
    EXPECT_EQ(answer["event"], 2) << "the --emit event was the first";
    EXPECT_EQ(args, (std::vector<std::string>{"x", "y"}));

    EXPECT_TRUE(client.Stop());
    ASSERT_TRUE(sim.WriteLine("quit"));
    EXPECT_EQ(sim.WaitForExit(Bound), 0);
    // Every transcript line after the ready line is one JSON object.
    std::istringstream transcript(sim.Output());
    std::string line;
    // The ready line is plain text even with --json, so it is read and skipped before the loop.
    std::getline(transcript, line);
    while (std::getline(transcript, line))
        EXPECT_TRUE(nlohmann::json::accept(line)) << line;
}

TEST(SimulatorProcess, ThreeEventsTypedAtOnceGetEachItsOwnAnswer)
{
    // On an address of its own, so that it needs no namespace.
    Orva::Ipc::Testing::LoopbackClaim claim;
    // Let go before the simulator starts, as it is about to bind the same address.
    claim.Release();
    std::string const address = claim.Address();
    auto sim = StartSimulator({"--address", address});
    ASSERT_EQ(sim.ReadLine(Bound), "orva-ipc-sim: listening on " + address + ":1901");
    RawPeer requests(address);
    // Bound before the register names port 1908, so the events find an open socket.
    RawPeer listener(address, 1908);
    ASSERT_EQ(requests.Ask(address, 1901, "register:8:1908"), "OK");

    // The line feeds inside the text make three commands that reach the simulator in one write.
    ASSERT_TRUE(sim.WriteLine("event a\nevent b\nevent c"));
    // An answer names no event, so the simulator pairs it by the socket it arrives at. The test
    // must therefore answer to the port each event came from, and keys the ports by event text so
    // that the order of arrival does not matter.
    std::map<std::string, std::uint16_t> from;  // event -> the socket it came from
    for (int i = 0; i < 3; ++i) {
        std::uint16_t port = 0;
        auto const event = listener.Receive(Bound, &port);
        ASSERT_TRUE(event);
        from[*event] = port;
    }
    // The first is left unanswered, the second answered UNHANDLED, the third OK.
    listener.SendTo(address, from.at("orva:ipc:1.0:b"), "UNHANDLED");
    // Leaving out the first event shows that its missing answer neither shifts the pairing of the
    // others nor holds them up.
    listener.SendTo(address, from.at("orva:ipc:1.0:c"), "OK");
    std::string const peer = "[8] " + address + ":1908 ";
    for (std::string const& line :
         {"-> event " + peer + "#1 orva:ipc:1.0:a", "-> event " + peer + "#2 orva:ipc:1.0:b",
          "-> event " + peer + "#3 orva:ipc:1.0:c", "<- answer " + peer + "#2 UNHANDLED",
          "<- answer " + peer + "#3 OK", "-- no-answer " + peer + "#1 no answer within 2000 ms"})
        EXPECT_TRUE(sim.WaitForOutput(line + "\n", Bound)) << line << "\n" << sim.Output();
    // The lines above may appear in any order. The one for #1 comes only after 2000 ms, which
    // still fits within the 5 s of Bound.
    ASSERT_TRUE(sim.WriteLine("quit"));
    EXPECT_EQ(sim.WaitForExit(Bound), 0);
}

TEST(SimulatorProcess, FaultOptionsActOnThePickedRepliesOnly)
{
    using Reply = std::optional<std::pair<std::string, unsigned>>;
    struct Case
    {
        std::vector<std::string> options;
        std::function<void(PlainClient&)> check;  // after one "get:Dhcp"
    };
    // A whole and correct reply: the built-in value of Dhcp, sent from the port the request went
    // to.
    auto const isValue = [](Reply const& reply) {
        return reply && reply->first == "OK\r\ntrue\r\n" && reply->second == 1901;
    };
    // In the cases with "--faults 1" only the first reply is spoilt. The two without it pick
    // nothing here: one waits for a set that never comes, the other has a share of 0.
    Case const cases[] = {
        {{"--drop", "--fault-on", "get", "--faults", "1"},
         [&](PlainClient& c) { EXPECT_FALSE(c.Receive(200ms)); }},
        {{"--drop", "--fault-on", "set"},
         [&](PlainClient& c) { EXPECT_TRUE(isValue(c.Receive(2s))); }},
        {{"--drop", "--fault-share", "0"},
         [&](PlainClient& c) { EXPECT_TRUE(isValue(c.Receive(2s))); }},
        {{"--reply-bytes", "OK\\r\\nx\\x41\\r\\n", "--faults", "1"},
         [&](PlainClient& c) {
             auto const reply = c.Receive(2s);
             ASSERT_TRUE(reply);
             // The option was passed with its backslashes in place, so the simulator itself turned
             // them into bytes, \x41 into "A".
             EXPECT_EQ(reply->first, "OK\r\nxA\r\n");
         }},
        {{"--twice", "--faults", "1"},
         [&](PlainClient& c) {
             EXPECT_TRUE(isValue(c.Receive(2s)));
             EXPECT_TRUE(isValue(c.Receive(2s)));
         }},
        {{"--other-port", "--faults", "1"},
         [&](PlainClient& c) {
             auto const reply = c.Receive(2s);
             ASSERT_TRUE(reply);
             EXPECT_EQ(reply->first, "OK\r\ntrue\r\n");
             // The content is right and only the source port is wrong, which a client has to
             // notice by itself.
             EXPECT_NE(reply->second, 1901u);
         }},
        {{"--late", "400", "--faults", "1"},
         [&](PlainClient& c) {
             auto const sent = Clock::now();
             // The reply is held back, not lost: nothing comes within 150 ms, yet the next wait
             // receives it.
             EXPECT_FALSE(c.Receive(150ms));
             EXPECT_TRUE(isValue(c.Receive(5s)));
             EXPECT_GE(Clock::now() - sent, 400ms);
         }},
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(Orva::Ipc::TestSupport::CommandLine(entry.options));
        auto arguments = entry.options;
        arguments.push_back("--quiet");
        auto sim = StartSimulator(arguments);
        ASSERT_TRUE(sim.ReadLine(Bound));
        PlainClient client;
        client.Send("get:Dhcp");
        entry.check(client);
        // Past the limit of one fault, or with none picked, the next reply is whole and in time.
        client.Send("get:Dhcp");
        EXPECT_TRUE(isValue(client.Receive(2s)));
        sim.Signal(SIGTERM);
        // Waiting for the exit frees port 1901 for the simulator of the next case.
        EXPECT_EQ(sim.WaitForExit(Bound), 0);
    }
}

TEST(SimulatorProcess, TheSameSeedDropsTheSameReplies)
{
    // Gives one character for each of 16 requests, 'r' for a reply and '-' for none within 100 ms.
    // The next run binds the same port, so this simulator has to be gone once `sim` leaves its
    // scope.
    auto run = [](char const* seed) {
        auto sim = StartSimulator({"--quiet", "--drop", "--fault-share", "0.5", "--seed", seed});
        EXPECT_TRUE(sim.ReadLine(Bound));
        PlainClient client;
        std::string pattern;
        for (int i = 0; i < 16; ++i) {
            client.Send("status:" + std::to_string(i) + ":1:1");
            pattern += client.Receive(100ms) ? 'r' : '-';
        }
        return pattern;
    };
    std::string const first = run("9");
    EXPECT_EQ(run("9"), first);
    // Half of the replies are dropped on average, so 16 requests have 65536 possible patterns and
    // two seeds are unlikely to agree.
    EXPECT_NE(run("10"), first);
    // Both characters must occur; a run that dropped everything or nothing would pass the
    // comparison of equal seeds without proving anything.
    EXPECT_NE(first.find('r'), std::string::npos);
    EXPECT_NE(first.find('-'), std::string::npos);
}

TEST(SimulatorProcess, EndOfInputLeavesItRunningAndSigintStopsIt)
{
    auto sim = StartSimulator({"--quiet", "--port", "1950"});
    ASSERT_EQ(sim.ReadLine(Bound), "orva-ipc-sim: listening on 127.0.0.1:1950");
    // The end of standard input is not taken as "quit", so the simulator can run without a
    // console.
    sim.CloseInput();
    EXPECT_FALSE(sim.WaitForExit(200ms));  // still running
    sim.Signal(SIGINT);
    EXPECT_EQ(sim.WaitForExit(Bound), 0);
}

TEST(SimulatorProcess, AnUnreadStandardOutputHoldsUpNoReplyAndNoStop)
{
    int out[2];
    // The test holds the pipe itself to decide how much is read. With O_CLOEXEC the child loses
    // both original ends at the exec, while the copy made by dup2 stays open as its standard
    // output.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::string const errorsPath = TempPath("errors");
    std::istringstream emulator(ORVA_IPC_EMULATOR);
    std::vector<std::string> command(std::istream_iterator<std::string>(emulator), {});
    command.push_back(ORVA_IPC_SIM);
    // The pointers lead into the strings of `command`, which must not change from here on. The
    // list ends with a null pointer, as execvp demands, and is built before the fork so that the
    // child has nothing left to prepare.
    std::vector<char*> args;
    for (auto& arg : command)
        args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t const pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Standard error goes to a file, which cannot fill up like a pipe. If the exec fails,
        // _exit ends the child at once, without running the rest of the test in a second process.
        int const errors = ::open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(errors, STDERR_FILENO);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The ready line is read; after it nobody reads.
    std::string ready;
    // Reading single bytes takes the ready line and nothing behind it. If the child dies early,
    // read returns 0 and the test fails at once, because the parent has closed its own write end.
    char c = 0;
    while (ready.find('\n') == std::string::npos) {
        pollfd poller{out[0], POLLIN, 0};
        ASSERT_EQ(::poll(&poller, 1, 5000), 1);
        ASSERT_EQ(::read(out[0], &c, 1), 1);
        ready += c;
    }
    EXPECT_EQ(ready, "orva-ipc-sim: listening on 127.0.0.1:1901\n");

    // Each exchange puts some 1.3 KB into the transcript, so the pipe is full after about 50.
    std::string const key(900, 'k');
    // The key is unknown, so an error is the expected reply; it only matters that one comes. With
    // the pipe full after about 50, some 250 requests meet a blocked standard output.
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(Exchange("get:" + key)) << "request " << i << " got no reply";

    // The read end stays open until the simulator has ended: closing it sooner would make its
    // writes fail instead of leaving the pipe full.
    auto const stopping = Clock::now();
    ::kill(pid, SIGTERM);
    int status = 0;
    // waitpid gives 0 while the child runs, and the empty poll sleeps 10 ms between two looks. If
    // the 5 s pass, `status` keeps its 0, which reads as exit status 0 and fails the check for 1.
    while (::waitpid(pid, &status, WNOHANG) == 0 && Clock::now() - stopping < 5s)
        ::poll(nullptr, 0, 10);
    EXPECT_LT(Clock::now() - stopping, 1s);
    // The transcript is not whole: the exit status says so.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    // The loss is also reported in words, in the file that took standard error.
    EXPECT_NE(ReadFile(errorsPath).find(" transcript lines dropped: standard output was not read"),
              std::string::npos)
        << ReadFile(errorsPath);
    ::close(out[0]);
    std::remove(errorsPath.c_str());
}

}  // namespace
