// The simulator's core in-process: the library's client against it for every kind of request, the
// answers that reach the library's failure paths, events both ways, whose client a transcript line
// shows, and the faults with their seed.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "IpcClient.h"
#include "IpcProtocol.h"
#include "UdpProtocol.h"
#include "testing/ServerEnvironment.h"
#include "testing/Simulator.h"

#include "ChildProcess.h"
#include "IoContextThread.h"
#include "WaitFor.h"

namespace {

using namespace std::chrono_literals;
using namespace Orva::Ipc;
using Orva::Ipc::Testing::EventAnswer;
using Orva::Ipc::Testing::FaultPlan;
using Orva::Ipc::Testing::Simulator;
using Orva::Ipc::Testing::SimulatorOptions;
using ValueMap = std::map<std::string, std::string>;

// Fixture that gives each test a fresh simulator with one started client, number 12, the number
// that later shows up in its requests and its event port. The server is declared first and so
// destroyed last: the client still has its peer while it goes away.
class SimulatorWithClient : public testing::Test
{
protected:
    void SetUp() override
    {
        // The server has to be up before the client starts, because starting registers the client
        // with it and fails without an answer.
        server.Start();
        ASSERT_TRUE(client.Start());
        // Forgets the requests of the start itself, so that a test finds only those it caused.
        server.ClearRequests();
    }

    Simulator server;
    IpcClient client{12, 345};
};

TEST_F(SimulatorWithClient, AnswersEveryRequestAsTheLibraryExpects)
{
    // One client call and the request it must put on the wire.
    struct Case
    {
        // The request as the server records it, without the protocol prefix.
        char const* line;
        // Tells whether the call succeeded and, for the reads, brought the expected values.
        std::function<bool(IpcClient&)> call;
    };
    Case const cases[] = {
        {"get:Hostname",
         [](IpcClient& c) {
             std::string value;
             return c.GetValue("Hostname", value) && value == "orva-device";
         }},
        {"get:Dhcp:IpAddress",
         [](IpcClient& c) {
             // The map sorts its keys, so the request asks for Dhcp before IpAddress although they
             // are listed here the other way round.
             ValueMap values{{"IpAddress", ""}, {"Dhcp", ""}};
             return c.GetValues(values) &&
                    values == ValueMap{{"Dhcp", "true"}, {"IpAddress", "192.168.1.50"}};
         }},
        {"set:Hostname=device-2",
         [](IpcClient& c) {
             // Reads the name back after the set, so the case also shows that the new value was
             // stored and not just acknowledged.
             std::string value;
             return c.SetValue("Hostname", "device-2") && c.GetValue("Hostname", value) &&
                    value == "device-2";
         }},
        {"set:NameServer=10.0.0.2:NameServer2=10.0.0.3",
         [](IpcClient& c) {
             return c.SetValues({{"NameServer", "10.0.0.2"}, {"NameServer2", "10.0.0.3"}});
         }},
        {"get:DefaultGateway:Dhcp:IpAddress:NameServer:NameServer2:SubnetMask",
         [](IpcClient& c) {
             IpConfig config;
             return c.GetIpConfig(config) && config.dhcp && config.nameServer == "10.0.0.2";
         }},
        {"get:SyslogActive:SyslogServerAddress:SyslogServerPort:SyslogSeverity",
         [](IpcClient& c) {
             SyslogConfig config;
             return c.GetSyslogConfig(config) && config.serverPort == 514;
         }},
        {"set:SyslogActive=true:SyslogServerAddress=127.0.0.5:SyslogServerPort=515:SyslogSeverity="
         "3",
         [](IpcClient& c) {
             return c.SetSyslogConfig(SyslogConfig{true, "127.0.0.5", 515, 3});
         }},
        {"status:4:12:345", [](IpcClient& c) { return c.Status(4); }},
        {"led:0:b*", [](IpcClient& c) { return c.SetDiagLed(LedCode::PatternB); }},
        {"emitevent:dataTraffic", [](IpcClient& c) { return c.SetTrafficLed(); }},
        {"emitevent:updateSystemStateLed", [](IpcClient& c) { return c.UpdateSystemStateLed(); }},
        {"emitevent:configurationLoaded:main",
         [](IpcClient& c) { return c.SetConfiguredState("main", true); }},
        {"ntp:update:failure", [](IpcClient& c) { return c.SetNtpUpdate(false); }},
        {"sd:mount-failed", [](IpcClient& c) { return c.SetSdCard(SdCardEvent::MountFailed); }},
        {"net:netcfg-dhcp-address-acquired:eth0",
         [](IpcClient& c) { return c.SetNetCfgState(NetCfgEvent::DhcpAddressAcquired, "eth0"); }},
        {"log:5:hello",
         [](IpcClient& c) {
             // Log gives no result to check, so the case rests on the server seeing the line;
             // Restart below is handled the same way.
             c.Log(5, "hello");
             return true;
         }},
        {"restart:system",
         [](IpcClient& c) {
             c.Restart(false);
             return true;
         }},
        {"set:Time=2024-03-05T07+08+09Z",
         [](IpcClient& c) { return c.SetTime(QORTIME(2024, 3, 5, 7, 8, 9, 0)); }},
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.line);
        EXPECT_TRUE(entry.call(client));
        // The wait covers calls that may return before the server has recorded their request.
        EXPECT_TRUE(server.WaitForRequest(entry.line, 1s));
    }
    auto const values = server.Values();
    EXPECT_EQ(values.at("Hostname"), "device-2");
    EXPECT_EQ(values.at("SyslogServerAddress"), "127.0.0.5");
    // A colon separates fields in a request, so the time of day is written with plus signs: 7, 8
    // and 9 become 07+08+09, on the wire and in the store.
    EXPECT_EQ(values.at("Time"), "2024-03-05T07+08+09Z");
    // The time change is reported to the server's log after the set.
    EXPECT_TRUE(
        server.WaitForRequest("log:6:@System time changed to 2024-03-05T07+08+09Z by KNX."));

    // Asserted rather than expected, since the next line indexes the first entry.
    ASSERT_EQ(server.Clients().size(), 1u);
    // The event port is 1900 plus the client number: 1900 + 12 = 1912.
    EXPECT_EQ(server.Clients()[0].eventPeer, "127.0.0.1:1912");
    EXPECT_TRUE(client.Stop());
    EXPECT_TRUE(server.Clients().empty());
}

TEST_F(SimulatorWithClient, UnknownKeysAndCommandsReachTheLibrarysFailurePaths)
{
    // A marker value: a failed read must leave the caller's variable as it was.
    std::string value = "kept";
    EXPECT_FALSE(client.GetValue("NoSuchKey", value));
    EXPECT_EQ(value, "kept");
    // One key the server knows and one it doesn't. Dhcp must keep its "x", so a refused read of
    // several keys fills in none of them.
    ValueMap values{{"Dhcp", "x"}, {"NoSuchKey", "y"}};
    EXPECT_FALSE(client.GetValues(values));
    EXPECT_EQ(values.at("Dhcp"), "x");
    EXPECT_FALSE(client.SetValue("NoSuchKey", "1"));
    // One unknown key refuses the whole set.
    EXPECT_FALSE(client.SetValues({{"Hostname", "changed"}, {"NoSuchKey", "1"}}));
    EXPECT_EQ(server.Values().at("Hostname"), "orva-device");
    EXPECT_FALSE(client.Send("frobnicate:1", true));
    // UNHANDLED counts as success for the library.
    EXPECT_TRUE(client.Send("unregister:99", true));
}

TEST_F(SimulatorWithClient, EventsReachTheClientAndItsAnswersComeBack)
{
    // The handlers run on another thread than the test, which is itself blocked in SendEvent until
    // the answers are in; the mutex guards the list between the two.
    std::mutex seenMutex;
    std::vector<std::string> seen;
    Orva::Ipc::TestSupport::Latch traffic;
    client += EventHandler{[&](IpcEventData& event) {
                               std::lock_guard lock(seenMutex);
                               // Records the name and the number of arguments. For "hello:a:@b:c"
                               // that is 2, because the @ makes the rest of the line one argument,
                               // its colon included.
                               seen.push_back(event.name + "/" + std::to_string(event.args.size()));
                               // This flag decides the answer: with it set the server gets OK, and
                               // an event that no handler takes comes back as UNHANDLED.
                               event.handled = true;
                           },
                           "hello"};
    // The returned handle is kept because removing the handler at the end needs it.
    auto const trafficHandler = client += EventHandler{[&](IpcEventData& event) {
                                                           event.handled = true;
                                                           traffic.Signal();
                                                       },
                                                       "dataTraffic"};

    auto answers = server.SendEvent("hello:a:@b:c", 12);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].clientId, 12);
    EXPECT_EQ(answers[0].answer, "OK");
    // Without a client number the event goes to every registered client, here just the one, hence
    // a single answer.
    answers = server.SendEvent("nobody-listens");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].answer, "UNHANDLED");
    // To a client that is not registered, nothing goes out.
    EXPECT_TRUE(server.SendEvent("hello", 13).empty());
    {
        std::lock_guard lock(seenMutex);
        // One entry only: neither the event nobody listens to nor the one for client 13 got to
        // this handler.
        EXPECT_EQ(seen, std::vector<std::string>{"hello/2"});
    }

    // A client's emitevent goes on as an event to every registered client, itself included.
    EXPECT_TRUE(client.SetTrafficLed());
    // The event comes back separately from the answer to the request, so it may arrive after
    // SetTrafficLed has returned.
    EXPECT_TRUE(traffic.WaitFor(1, 2s));
    // Once off, the handler is done with the latch on this stack.
    client -= trafficHandler;
}

TEST(Simulator, ScriptedAnswersAndReplacedBytesReachTheValueReader)
{
    Simulator server;
    server.Start();
    IpcClient client{14, 1};
    ASSERT_TRUE(client.Start());

    struct Case
    {
        // The complete reply the server is told to send, status word included.
        char const* reply;
        bool read;
    };
    // A value is read only from a reply of the form OK, CR LF, value, CR LF. Each of the other
    // cases lacks one of these parts or has another status word.
    Case const cases[] = {
        {"OK\r\n42\r\n", true}, {"OK", false},  // no CR LF at all
        {"OK\r\n42", false},                    // no final CR LF
        {"UNHANDLED", false},                   // success for Send, but no value
        {"ERROR", false},
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.reply);
        // The cases reuse one request, so each scripted answer has to take the place of the one
        // before.
        server.Answer("get:Anything", std::string(entry.reply));
        std::string value;
        EXPECT_EQ(client.GetValue("Anything", value), entry.read);
    }

    // Replaces one reply to a get by a bare OK, which has no value to read. The second read of the
    // same key then gets the real answer.
    FaultPlan bytes;
    bytes.replyBytes = "OK";
    bytes.onlyCommand = "get";
    bytes.limit = 1;
    server.SetFaults(bytes);
    std::string value;
    EXPECT_FALSE(client.GetValue("Hostname", value));
    EXPECT_TRUE(client.GetValue("Hostname", value));  // the limit is used up
    EXPECT_EQ(value, "orva-device");
}

TEST(Simulator, TranscriptShowsTheClientALineNamesWhicheverSocketItCameFrom)
{
    SimulatorOptions options;
    options.address.clear();
    Simulator server(options);
    std::mutex linesMutex;
    std::vector<Orva::Ipc::Testing::TranscriptLine> lines;
    // Set before the start, so that the registration is in the transcript too. The callback runs
    // on the server's side, hence the lock.
    server.SetTranscript([&](Orva::Ipc::Testing::TranscriptLine const& line) {
        std::lock_guard lock(linesMutex);
        lines.push_back(line);
    });
    server.Start();
    {
        IpcClient client(5, 50,
                         Orva::Ipc::Testing::ClientOptionsFor(server.Address(), server.Port()));
        ASSERT_TRUE(client.Start());
        ASSERT_TRUE(client.Status(1));
        std::string hostname;
        ASSERT_TRUE(client.GetValue("Hostname", hostname));
        ASSERT_TRUE(client.Stop());
    }
    // Ends the transcript before it is searched, and before the list and the mutex go: both are
    // declared after the server and are destroyed ahead of it, while the callback refers to them.
    server.Stop();
    // The library's request socket changes port after every answer, so only the lines that name
    // their client say whose they are; a reply is shown as its request is.
    struct Case
    {
        char const* request;
        // The client number the transcript must show, or -1 for a line that names no client.
        int client;
    };
    Case const cases[] = {
        {"register:5:1905", 5}, {"status:1:5:50", 5}, {"get:Hostname", -1}, {"unregister:5", 5}};
    std::lock_guard lock(linesMutex);
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.request);
        // The transcript holds the framed line, so the prefix is put back before comparing.
        auto const request = std::find_if(
            lines.begin(), lines.end(), [&](Orva::Ipc::Testing::TranscriptLine const& l) {
                return l.kind == Orva::Ipc::Testing::TranscriptLine::Kind::Request &&
                       l.data == std::string(Protocol::RequestPrefix) + entry.request;
            });
        ASSERT_NE(request, lines.end());
        EXPECT_EQ(request->clientId, entry.client);
        // A reply doesn't repeat its request, so the two are paired by peer. Searching from the
        // request onwards keeps an earlier reply to the same port from matching.
        auto const reply = std::find_if(request, lines.end(), [&](auto const& l) {
            return l.kind == Orva::Ipc::Testing::TranscriptLine::Kind::Reply &&
                   l.peer == request->peer;
        });
        ASSERT_NE(reply, lines.end());
        EXPECT_EQ(reply->clientId, entry.client);
    }
}

// A plan for a word that is no command would fault nothing: refused, from the options as from
// SetFaults, which keeps the plan it had.
TEST(Simulator, RefusesAFaultPlanForAWordThatIsNoCommand)
{
    SimulatorOptions options;
    // Port 0 lets the system pick a free port.
    options.port = 0;
    options.faults.drop = true;
    options.faults.onlyCommand = "gett";
    // Caught by hand instead of with EXPECT_THROW, because the message is checked as well: it has
    // to name the wrong word and list the valid ones.
    try {
        Simulator refused(options);
        ADD_FAILURE() << "not refused";
    } catch (std::runtime_error const& error) {
        EXPECT_EQ(std::string(error.what()),
                  "fault plan: 'gett' is no command of the protocol: register, unregister, get, "
                  "set, emitevent, log, status, led, restart, ntp, sd, net");
    }
    options.faults.onlyCommand = "get";
    Simulator server(options);
    FaultPlan misspelt;
    misspelt.replyBytes = "OK";
    // Command words are case-sensitive, so "Get" is refused although "get" was accepted just
    // above.
    misspelt.onlyCommand = "Get";
    EXPECT_THROW(server.SetFaults(misspelt), std::runtime_error);
    for (char const* word : {"", "register", "net"}) {
        misspelt.onlyCommand = word;
        EXPECT_NO_THROW(server.SetFaults(misspelt)) << word;
    }
}

TEST(Simulator, ItsPortsAreFreeAgainWhileAChildItsProcessStartedStillRuns)
{
    SimulatorOptions options;
    options.port = 0;
    auto first = std::make_unique<Simulator>(options);
    first->Start();
    // The second simulator asks for the very port the system gave the first, which is the point of
    // the test: with port 0 again it would get a free one and prove nothing.
    options.port = first->Port();
    // A child started while the simulator runs would hold its sockets, were they inherited.
    Orva::Ipc::TestSupport::ChildProcess child({"/bin/sleep", "30"});
    // The first simulator closes its sockets while the child is still alive. A copy held by the
    // child would keep the port taken, and the second start would fail.
    first.reset();
    Simulator second(options);
    EXPECT_NO_THROW(second.Start());
}

// --- faults, seen through the library's sender with a short wait ---------------------------------

class SimulatorFaults : public testing::Test
{
protected:
    // How long the sender waits for a reply. Kept short because the drop, late and other port
    // cases each sit it out in full.
    static constexpr auto Wait = 300ms;

    void SetUp() override
    {
        server.SetTranscript([this](Testing::TranscriptLine const& line) {
            using Kind = Testing::TranscriptLine::Kind;
            // Lets through only sent and dropped replies. Requests and other fault lines would
            // upset the counts the tests wait for.
            if (line.kind != Kind::Reply &&
                !(line.kind == Kind::Fault && line.data == "reply dropped"))
                return;
            {
                std::lock_guard lock(mutex);
                outcomes.push_back(line.kind == Kind::Reply);
            }
            // Signalled after the outcome is stored, so a test that has waited for a count finds
            // at least that many outcomes.
            sent.Signal();
        });
        server.Start();
        // Created after the start, since the port is chosen by the system and not known before.
        sender = std::make_unique<UdpSender>(io.Context(), "127.0.0.1", server.Port());
        ASSERT_TRUE(sender->Open(
            [this](std::string&& reply, boost::asio::ip::udp::endpoint const&) {
                std::lock_guard lock(mutex);
                lastReply = reply;
            },
            Wait));
    }

    // One framed request through the library's sender; true when a reply came within the wait.
    bool Request(std::string const& line, bool wait = true)
    {
        {
            std::lock_guard lock(mutex);
            // Cleared first, so that a request without an answer leaves an empty string and not
            // the reply to the one before.
            lastReply.clear();
        }
        return sender->Send(std::string(Protocol::RequestPrefix) + line, Wait, false, wait);
    }

    std::string LastReply()
    {
        std::lock_guard lock(mutex);
        return lastReply;
    }

    // Whether each reply since the last call went out (true) or was dropped, in request order.
    std::vector<bool> TakeOutcomes()
    {
        std::lock_guard lock(mutex);
        return std::exchange(outcomes, {});
    }

    // Declared ahead of the sender, which uses its context, and so destroyed after it.
    Orva::Ipc::TestSupport::IoContextThread io;
    std::unique_ptr<UdpSender> sender;
    Orva::Ipc::TestSupport::Latch sent;
    std::mutex mutex;
    std::string lastReply;
    std::vector<bool> outcomes;
    // Last, so that it stops first: its thread feeds the members above.
    Simulator server{[] {
        SimulatorOptions options;
        options.port = 0;
        return options;
    }()};
};

TEST_F(SimulatorFaults, EachFaultDrivesTheSendersFailurePathOnce)
{
    struct Case
    {
        char const* name;
        // Switches on one fault in a fresh plan whose limit of 1 is already set.
        std::function<void(FaultPlan&)> set;
        bool firstAnswered;
        char const* firstReply;
        int copies;  // transcript lines for the first reply: sent copies, or the drop
    };
    // The late reply leaves after 3 × 300 = 900 ms, well past the sender's wait of 300 ms. The one
    // from another port does arrive in time, but the sender doesn't take it as the answer.
    // Replaced bytes still count as an answer, even when they say ERROR.
    Case const cases[] = {
        {"drop", [](FaultPlan& p) { p.drop = true; }, false, "", 1},
        {"late", [](FaultPlan& p) { p.late = 3 * Wait; }, false, "", 1},
        {"other port", [](FaultPlan& p) { p.otherPort = true; }, false, "", 1},
        {"twice", [](FaultPlan& p) { p.twice = true; }, true, "OK\r\norva-device\r\n", 2},
        {"bytes", [](FaultPlan& p) { p.replyBytes = "ERROR x"; }, true, "ERROR x", 1},
    };
    // Running total of transcript lines, because the latch counts on through the whole test. The
    // faulted replies add 1 + 1 + 1 + 2 + 1 and the five normal ones 5, so it ends at 11.
    int lines = 0;
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        FaultPlan plan;
        plan.limit = 1;
        entry.set(plan);
        server.SetFaults(plan);
        EXPECT_EQ(Request("get:Hostname"), entry.firstAnswered);
        EXPECT_EQ(LastReply(), entry.firstReply);
        lines += entry.copies;
        // Waits until the late or second copy is really out, so that the next request meets it.
        // The test stops here on failure, as all later counts would be off.
        ASSERT_TRUE(sent.WaitFor(lines, 5s));
        // Whatever the fault left behind (a late or a second copy) must not pass for the reply to
        // the next request, which the used-up limit leaves alone.
        EXPECT_TRUE(Request("get:Dhcp"));
        EXPECT_EQ(LastReply(), "OK\r\ntrue\r\n");
        ASSERT_TRUE(sent.WaitFor(++lines, 5s));
    }
}

TEST_F(SimulatorFaults, AnswersMalformedDatagramsAndGoesOn)
{
    std::string const prefix(Protocol::RequestPrefix);
    // Long, yet still within one IPv4 UDP datagram, which carries at most 65507 bytes. The error
    // reply must quote only the first 200 characters of it.
    std::string const longKey(65000, 'k');
    struct Case
    {
        // The raw datagram, prefix included where there is one, so that a case can break the frame
        // itself.
        std::string datagram;
        std::string reply;
    };
    // The NUL case gives its length of 4, as a plain C string would end at once. Client -1900 with
    // port 0 satisfies the rule port = 1900 + number, since 1900 - 1900 = 0, and so gets past it
    // to the port's own range check; 65536 is one above the highest port. The two colons in
    // "get:Dhcp::Dhcp" enclose an empty key, which is reported as unknown.
    Case const cases[] = {
        {"orva:ipc:1.1:get:Dhcp", "ERROR bad frame"},
        {std::string("\0\xff\r\n", 4), "ERROR bad frame"},
        {prefix, "ERROR unknown command"},
        {prefix + "register", "ERROR bad register"},
        {prefix + "register:x:1905", "ERROR bad register"},
        {prefix + "register:99999999999:1905", "ERROR bad register"},
        {prefix + "register:5:1905:extra", "ERROR bad register"},
        {prefix + "register:-1900:0", "ERROR bad port"},
        {prefix + "register:1:65536", "ERROR bad port"},
        {prefix + "unregister", "ERROR bad unregister"},
        {prefix + "get", "OK\r\n"},
        {prefix + "get:", "OK\r\n"},  // as "get": no key asked for
        {prefix + "get:Dhcp::Dhcp", "ERROR unknown key "},
        {prefix + "get:" + longKey, "ERROR unknown key " + std::string(200, 'k') + "..."},
        {prefix + "set", "OK"},
        {prefix + "set:", "ERROR bad set"},
        {prefix + "set:=1", "ERROR unknown key "},
        {prefix + "set:Dhcp", "ERROR bad set"},
        {prefix + "set:Dhcp=false:NoSuchKey=1", "ERROR unknown key NoSuchKey"},
        {prefix + "emitevent", "ERROR no event name"},
        {prefix + "emitevent:", "ERROR no event name"},
        {prefix + "emitevent::x", "ERROR no event name"},
        {prefix + "GET:Dhcp", "ERROR unknown command"},
    };
    for (auto const& entry : cases) {
        // Cut to 40 characters to keep the 65000-character key out of the failure message.
        SCOPED_TRACE(entry.datagram.substr(0, 40));
        lastReply.clear();
        // Sent directly and not through Request, which would put a valid prefix in front.
        EXPECT_TRUE(sender->Send(entry.datagram, Wait, false, true));
        EXPECT_EQ(LastReply(), entry.reply);
    }
    // The library's sender sends no empty datagram; a plain socket does.
    boost::asio::io_context plainIo;
    boost::asio::ip::udp::socket plain(plainIo, {boost::asio::ip::make_address("127.0.0.1"), 0});
    plain.send_to(boost::asio::buffer(std::string()),
                  {boost::asio::ip::make_address("127.0.0.1"), server.Port()});
    // Receiving on this socket blocks, so poll bounds the wait to 2 seconds and a missing answer
    // fails the test instead of hanging it.
    pollfd poller{plain.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&poller, 1, 2000), 1);
    std::string reply(100, '\0');
    // Receive returns the number of bytes read, and the buffer of 100 is cut to that, here 15.
    reply.resize(plain.receive(boost::asio::buffer(reply)));
    EXPECT_EQ(reply, "ERROR bad frame");

    // Nothing above changed the store or the table, and the server still serves.
    EXPECT_EQ(server.Values().at("Dhcp"), "true");
    EXPECT_TRUE(server.Clients().empty());
    EXPECT_TRUE(Request("get:Dhcp"));
    EXPECT_EQ(LastReply(), "OK\r\ntrue\r\n");
}

TEST_F(SimulatorFaults, ASeedPicksTheSameRepliesEveryRun)
{
    constexpr int Requests = 40;
    // Sends one batch under the given seed and returns which replies went out. Setting the plan
    // has to restart its random sequence, or the second batch with seed 42 would go on where an
    // earlier one ended.
    auto run = [&](std::uint32_t seed) {
        FaultPlan plan;
        plan.seed = seed;
        // Each reply has an even chance of being dropped, so about 20 of the 40 are.
        plan.share = 0.5;
        plan.drop = true;
        server.SetFaults(plan);
        TakeOutcomes();
        // The latch isn't reset between batches, so each one waits for 40 more than the count it
        // found.
        int const before = sent.Count();
        // Sent without waiting for answers: some 20 drops at 300 ms each would otherwise add about
        // 6 seconds to every batch.
        for (int i = 0; i < Requests; ++i)
            Request("status:" + std::to_string(i) + ":1:1", false);
        EXPECT_TRUE(sent.WaitFor(before + Requests, 5s));
        return TakeOutcomes();
    };
    auto const first = run(42);
    ASSERT_EQ(first.size(), std::size_t(Requests));
    auto const dropped = std::count(first.begin(), first.end(), false);
    // Wide bounds around the expected 20. They only rule out a plan that drops nearly nothing or
    // nearly everything, where equal batches would say little about the seed.
    EXPECT_GT(dropped, 5);
    EXPECT_LT(dropped, Requests - 5);
    EXPECT_EQ(run(42), first);
    EXPECT_NE(run(43), first);
}

}  // namespace
