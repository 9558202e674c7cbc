// docs/PROTOCOL.md against the library: a second server whose script is the document's own
// tables, read from the file at run time (the request lines' examples, the value replies, the
// register replies, the event grammar and the version rule), so that what a server author reads
// and what the library does cannot drift apart unnoticed.
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "IpcClient.h"
#include "IpcEvent.h"

#include "FakeServer.h"
#include "FakeUdpPeer.h"
#include "WaitFor.h"
#ifdef ORVA_IPC_SIMULATOR_ROWS
#include "testing/Simulator.h"
#endif

namespace {

using namespace std::chrono_literals;
using namespace Orva::Ipc;
using namespace Orva::Ipc::TestSupport;
using Strings = std::vector<std::string>;
using Row = std::vector<std::string>;

std::string Document()
{
    std::ifstream in(ORVA_IPC_PROTOCOL_DOCUMENT);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Trim(std::string text)
{
    auto const first = text.find_first_not_of(' ');
    auto const last = text.find_last_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// The rows of the table whose header row is `header`, without the header and the separator; each
// row its cells, trimmed. Empty when the document holds no such table.
std::vector<Row> Table(std::string const& document, std::string const& header)
{
    std::vector<Row> rows;
    std::istringstream lines(document);
    bool inTable = false;
    bool separator = false;
    for (std::string line; std::getline(lines, line);) {
        if (!inTable) {
            inTable = line == header;
            separator = true;
            continue;
        }
        if (line.rfind('|', 0) != 0)
            break;
        if (separator) {
            separator = false;
            continue;
        }
        Row row;
        std::istringstream cells(line.substr(1));
        for (std::string cell; std::getline(cells, cell, '|');)
            row.push_back(Trim(cell));
        rows.push_back(row);
    }
    return rows;
}

// `text` with each "{N × c}" the document writes for a long run replaced by N bytes c.
std::string Expanded(std::string text)
{
    std::string const times = " \xc3\x97 ";  // " × "
    for (std::size_t open = text.find('{'); open != std::string::npos;
         open = text.find('{', open + 1)) {
        auto const mark = text.find(times, open);
        auto const close = text.find('}', open);
        if (mark == std::string::npos || close != mark + times.size() + 1)
            continue;
        auto const count = std::stoul(text.substr(open + 1, mark - open - 1));
        text.replace(open, close - open + 1, count, text[mark + times.size()]);
    }
    return text;
}

// The texts of the code spans of `cell`, with `\r\n` read as CR LF as the document says.
Strings CodeSpans(std::string const& cell)
{
    Strings spans;
    for (std::size_t open = cell.find('`'); open != std::string::npos;) {
        auto const close = cell.find('`', open + 1);
        if (close == std::string::npos)
            break;
        std::string span = cell.substr(open + 1, close - open - 1);
        for (std::size_t at; (at = span.find("\\r\\n")) != std::string::npos;)
            span.replace(at, 4, "\r\n");
        spans.push_back(span);
        open = cell.find('`', close + 1);
    }
    return spans;
}

class ProtocolDocument : public testing::Test
{
protected:
    void SetUp() override { ASSERT_FALSE(document.empty()) << ORVA_IPC_PROTOCOL_DOCUMENT; }

    std::string const document = Document();
    FakeServer server;
};

// Each example line of the request table is sent, byte for byte, by the call that makes it.
TEST_F(ProtocolDocument, EveryExampleRequestLineIsWhatTheLibrarySends)
{
    std::map<std::string, std::function<void(IpcClient&)>> const calls{
        {"register:3:1903", [](IpcClient&) {}},  // the Start below
        {"unregister:3", [](IpcClient& c) { c.Stop(); }},
        {"get:Hostname",
         [](IpcClient& c) {
             std::string value;
             c.GetValue("Hostname", value);
         }},
        {"get:Dhcp:IpAddress",
         [](IpcClient& c) {
             std::map<std::string, std::string> values{{"Dhcp", ""}, {"IpAddress", ""}};
             c.GetValues(values);
         }},
        {"get:",
         [](IpcClient& c) {
             std::map<std::string, std::string> none;
             c.GetValues(none);
         }},
        {"set:Time=2024-03-05T07+08+09Z",
         [](IpcClient& c) { c.SetTime(QORTIME(2024, 3, 5, 7, 8, 9, 0)); }},
        {"set:NameServer=10.0.0.2:NameServer2=10.0.0.3",
         [](IpcClient& c) {
             c.SetValues({{"NameServer", "10.0.0.2"}, {"NameServer2", "10.0.0.3"}});
         }},
        {"log:6:@System time changed to 2024-03-05T07+08+09Z by KNX.",
         [](IpcClient& c) { c.SetTime(QORTIME(2024, 3, 5, 7, 8, 9, 0)); }},
        {"status:4294967295:3:812", [](IpcClient& c) { c.Status(-1); }},
        {"led:0:f*", [](IpcClient& c) { c.SetDiagLed(LedCode::PatternF); }},
        {"led:0:", [](IpcClient& c) { c.SetDiagLed(static_cast<LedCode>(0)); }},
        {"emitevent:dataTraffic", [](IpcClient& c) { c.SetTrafficLed(); }},
        {"emitevent:updateSystemStateLed", [](IpcClient& c) { c.UpdateSystemStateLed(); }},
        {"emitevent:configurationLoaded:main",
         [](IpcClient& c) { c.SetConfiguredState("main", true); }},
        {"restart", [](IpcClient& c) { c.Restart(true); }},
        {"restart:system", [](IpcClient& c) { c.Restart(false); }},
        {"ntp:update:success", [](IpcClient& c) { c.SetNtpUpdate(true); }},
        {"ntp:update:failure", [](IpcClient& c) { c.SetNtpUpdate(false); }},
        {"sd:out", [](IpcClient& c) { c.SetSdCard(SdCardEvent::Out); }},
        {"net:netcfg-dhcp-address-acquired:eth0",
         [](IpcClient& c) { c.SetNetCfgState(NetCfgEvent::DhcpAddressAcquired, "eth0"); }},
    };
    auto const rows = Table(document, "| Command | Line | Sent by | Example |");
    ASSERT_GT(rows.size(), 15u);
    Strings examples;
    for (auto const& row : rows) {
        ASSERT_EQ(row.size(), 4u) << row[0];
        for (auto const& example : CodeSpans(row[3]))
            examples.push_back(example);
    }

    // Stop's unregister ends the client: its example comes last.
    std::stable_partition(examples.begin(), examples.end(),
                          [](std::string const& example) { return example != "unregister:3"; });

    IpcClient client(3, 812);
    ASSERT_TRUE(client.Start());
    for (auto const& example : examples) {
        SCOPED_TRACE(example);
        auto const call = calls.find(example);
        ASSERT_NE(call, calls.end()) << "the document shows a line this test cannot make";
        // The requests pile up from the register on: each call's line is among them once it ran.
        std::size_t const before = server.Requests().size();
        call->second(client);
        if (example != "register:3:1903") {
            ASSERT_TRUE(server.WaitForRequests(before + 1));
        }
        Strings const sent = server.Requests();
        EXPECT_NE(std::find(sent.begin(), sent.end(), example), sent.end())
            << testing::PrintToString(sent);
    }
}

// The value replies of the document's table, each read by GetValues as it says.
TEST_F(ProtocolDocument, ValueRepliesReadAsTheTableSays)
{
    auto const rows = Table(document, "| Reply to `get:Dhcp:IpAddress` | `GetValues` gives |");
    ASSERT_GE(rows.size(), 5u);
    IpcClient client(3, 812);
    ASSERT_TRUE(client.Start());
    for (auto const& row : rows) {
        ASSERT_EQ(row.size(), 2u);
        for (auto const& reply : CodeSpans(row[0])) {
            SCOPED_TRACE(reply + " -> " + row[1]);
            bool const read = row[1].find(", true") != std::string::npos;
            ASSERT_NE(read, row[1].find(", false") != std::string::npos);
            server.AnswerAll(reply);
            std::map<std::string, std::string> values{{"Dhcp", ""}, {"IpAddress", ""}};
            EXPECT_EQ(client.GetValues(values), read);
            if (read) {
                EXPECT_EQ(values["Dhcp"], "true");
                EXPECT_EQ(values["IpAddress"], "192.168.1.50");
            }
        }
    }
}

// What Start makes of each reply to its register, and that a failed register is never followed
// by an unregister.
TEST_F(ProtocolDocument, RegisterRepliesDecideStartAsTheTableSays)
{
    auto const rows = Table(document, "| Reply to `register` | `Start` |");
    ASSERT_GE(rows.size(), 5u);
    for (auto const& row : rows) {
        SCOPED_TRACE(row[0] + " -> " + row[1]);
        ASSERT_EQ(row.size(), 2u);
        Strings const replies = CodeSpans(row[0]);
        if (row[0].rfind("none", 0) == 0)
            server.AnswerNothing();
        else if (row[0].find("followed by anything") != std::string::npos)
            server.AnswerAll(replies.at(0) + " welcome");
        else
            server.AnswerAll(replies.at(0));
        bool const succeeds = row[1].rfind("succeeds", 0) == 0;
        ASSERT_TRUE(succeeds || row[1].rfind("fails", 0) == 0);
        server.ClearRequests();
        {
            IpcClient client(3, 812, 300ms);
            EXPECT_EQ(client.Start(), succeeds);
            client.Stop();
        }
        Strings const sent = server.Requests();
        EXPECT_EQ(sent.front(), "register:3:1903");
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "unregister:3"), succeeds ? 1 : 0)
            << testing::PrintToString(sent);
    }
}

#ifdef ORVA_IPC_SIMULATOR_ROWS
// The simulator's example rows: each line sent to the simulator as a request, from a socket of
// its own, and its reply byte for byte.
TEST_F(ProtocolDocument, TheSimulatorAnswersEachExampleLineAsTheTableSays)
{
    auto const rows = Table(document, "| Line sent | The simulator's reply |");
    ASSERT_GE(rows.size(), 10u);
    Testing::SimulatorOptions options;
    options.port = 0;  // the fixture's fake server holds 1901
    Testing::Simulator simulator(options);
    simulator.Start();
    auto const address = boost::asio::ip::udp::endpoint(
        boost::asio::ip::make_address(simulator.Address()), simulator.Port());
    for (auto const& row : rows) {
        ASSERT_EQ(row.size(), 2u);
        std::string const line = Expanded(CodeSpans(row[0]).at(0));
        SCOPED_TRACE(line.substr(0, 60));
        FakeUdpPeer peer;
        peer.SendTo(std::string(Protocol::RequestPrefix) + line, address);
        ASSERT_TRUE(peer.WaitForReceived(1, 5s));
        EXPECT_EQ(peer.Received().at(0).text, Expanded(CodeSpans(row[1]).at(0)));
    }
}
#endif

// The event table and the version table: each datagram sent to a started client, and what its
// handler gets and the client answers.
TEST_F(ProtocolDocument, EventsParseAndAreAnsweredAsTheTablesSay)
{
    IpcClient client(3, 812);
    std::vector<IpcEventData> received;
    std::mutex mutex;
    client += EventHandler{[&](IpcEventData& event) {
                               std::lock_guard lock(mutex);
                               received.push_back(event);
                               event.handled = true;
                           },
                           ""};
    ASSERT_TRUE(client.Start());
    auto const deliver = [&](std::string const& datagram) {
        std::lock_guard lock(mutex);
        received.clear();
        return datagram;
    };

    auto const events = Table(document, "| Event datagram | Name | Arguments |");
    ASSERT_GE(events.size(), 8u);
    for (auto const& row : events) {
        ASSERT_EQ(row.size(), 3u);
        std::string const datagram = CodeSpans(row[0]).at(0);
        SCOPED_TRACE(datagram);
        auto const answer = server.SendEvent(deliver(datagram), ListenerPortOf(3));
        ASSERT_TRUE(answer);
        std::lock_guard lock(mutex);
        if (row[1] == "not an event") {
            EXPECT_EQ(*answer, "ERROR");
            EXPECT_TRUE(received.empty());
            continue;
        }
        EXPECT_EQ(*answer, "OK");
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].name, row[1] == "empty" ? "" : CodeSpans(row[1]).at(0));
        // "none", "one empty", or the arguments in order, each a code span or the word "empty".
        Strings expected;
        if (row[2] == "one empty") {
            expected = {""};
        } else if (row[2] != "none") {
            std::istringstream items(row[2]);
            for (std::string item; std::getline(items, item, ',');) {
                item = Trim(item);
                expected.push_back(item == "empty" ? "" : CodeSpans(item).at(0));
            }
        }
        EXPECT_EQ(received[0].args, expected);
    }

    auto const versions = Table(document, "| Version field | Major.minor | Value |");
    ASSERT_GE(versions.size(), 8u);
    for (auto const& row : versions) {
        ASSERT_EQ(row.size(), 3u);
        std::string const field = CodeSpans(row[0]).at(0);
        SCOPED_TRACE(field);
        auto const answer =
            server.SendEvent(deliver("orva:ipc:" + field + ":ev"), ListenerPortOf(3));
        ASSERT_EQ(answer, "OK");
        std::lock_guard lock(mutex);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].version, std::stoul(row[2]));
        if (!row[1].empty()) {
            auto const dot = row[1].find('.');
            EXPECT_EQ(received[0].version,
                      std::stoul(row[1].substr(0, dot)) * 256 + std::stoul(row[1].substr(dot + 1)));
        }
    }
}

}  // namespace
