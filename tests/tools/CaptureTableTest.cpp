// The captures of tests/data (written by tests/data/make-captures.py), each taken apart by
// `orva-ipc monitor` and by tshark with the Wireshark dissector: one table of what both must make
// of every datagram, so that the two cannot pair answers by different rules.
#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ChildProcess.h"
#include "Dissector.h"

namespace {

using namespace std::chrono_literals;
using namespace Orva::Ipc::TestSupport;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

constexpr auto Bound = 20s;

// What both tools must make of one datagram. Every capture holds only the protocol's datagrams,
// so a datagram's number in the monitor is its frame number in tshark.
struct Expected
{
    std::uint64_t answers = 0;     // the datagram this reply or answer answers; 0: none
    bool duration = false;         // a duration is shown (monitor "ms", dissector "took")
    bool neverAnswered = false;    // closed as never to be answered before the capture ended
    char const* client = nullptr;  // a request's client id: "" none; null: not checked
    Strings flags;                 // the monitor's
    bool malformed = false;        // the dissector's mark
    bool timeWarning = false;      // the dissector's warning that a stamp gives no duration
};

struct Capture
{
    char const* file;
    int serverPort = 1901;  // the monitor's --server, the dissector's server_port
    int monitorExit = 0;
    std::string monitorErrors;  // part of them; empty: none at all
    bool decoded = true;        // false: neither tool takes any datagram of it apart
    std::vector<Expected> datagrams;
};

Expected Answers(std::uint64_t number, Strings flags = {})
{
    Expected expected;
    expected.answers = number;
    expected.duration = true;
    expected.flags = std::move(flags);
    return expected;
}

Expected Request(char const* client = nullptr)
{
    Expected expected;
    expected.client = client;
    return expected;
}

std::vector<Capture> Captures()
{
    Expected empty;
    empty.flags = {"empty"};
    Expected neverAnswered;
    neverAnswered.neverAnswered = true;
    // Paired, but with a stamp that gives no duration.
    auto noDuration = [](std::uint64_t number, char const* flag) {
        Expected expected;
        expected.answers = number;
        expected.flags = {flag};
        expected.timeWarning = true;
        return expected;
    };
    auto malformed = [](char const* client) {
        Expected expected;
        expected.client = client;
        expected.malformed = true;
        return expected;
    };
    return {
        // An empty datagram gets no answer: each answer after it is still its own event's.
        {"empty-event.pcap",
         1901,
         0,
         "",
         true,
         {Request("3"), Answers(1), {}, Answers(3), empty, {}, Answers(6), {}, Answers(8)}},
        // The listener's process died with an event unanswered; the next one registers the
        // same id: the old event is closed, the answer is for the new one.
        {"re-register.pcap",
         1901,
         0,
         "",
         true,
         {Request("3"), Answers(1), neverAnswered, Request("3"), Answers(4), {}, Answers(6)}},
        // A server on another port, named by --server and the dissector's preference.
        {"other-server-port.pcap",
         1950,
         0,
         "",
         true,
         {Request("3"), Answers(1), Request(), Answers(3)}},
        // A stamp whose microseconds overflow 64 bits; a reply stamped before its request.
        {"bad-times.pcapng",
         1901,
         1,
         "1 datagrams carry a time stamp before 1970 or after 9999",
         true,
         {Request(), noDuration(1, "bad-time"), Request(), noDuration(3, "out-of-order")}},
        {"seconds-resolution.pcapng",
         1901,
         1,
         "1 datagrams carry a time stamp before 1970 or after 9999",
         true,
         {Request(), Answers(1), Request(), noDuration(3, "bad-time")}},
        {"unknown-link-type.pcap", 1901, 1, "its link type 147", false, {{}, {}}},
        // Numbers no client could send: no client id taken from them, each field flagged.
        {"out-of-range.pcap",
         1901,
         0,
         "",
         true,
         {malformed(""), Answers(1), malformed("3"), Answers(3), malformed("3"), Answers(5),
          Request("-1"), Answers(7)}},
    };
}

std::vector<std::string> Lines(std::string const& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

std::string Path(char const* file)
{
    return std::string(ORVA_IPC_TEST_DATA) + "/" + file;
}

TEST(CaptureTable, TheMonitorPairsAndFlagsEveryDatagramAsTheTableSays)
{
    for (auto const& capture : Captures()) {
        SCOPED_TRACE(capture.file);
        RunResult const result =
            RunToEnd({ORVA_IPC_CLI, "--server", "127.0.0.1:" + std::to_string(capture.serverPort),
                      "monitor", "--json", "--read", Path(capture.file)},
                     Bound);
        EXPECT_EQ(result.exitCode, capture.monitorExit) << result.errors;
        if (capture.monitorErrors.empty())
            EXPECT_EQ(result.errors, "");
        else
            EXPECT_NE(result.errors.find(capture.monitorErrors), std::string::npos)
                << result.errors;

        std::map<std::uint64_t, Json> datagrams;
        std::map<std::uint64_t, std::string> closed;  // number -> note of its no-answer/no-reply
        for (auto const& line : Lines(result.output)) {
            Json const record = Json::parse(line);
            auto const number = record["n"].get<std::uint64_t>();
            std::string const kind = record["kind"];
            if (kind == "no-answer" || kind == "no-reply")
                closed[number] = record["note"];
            else
                EXPECT_TRUE(datagrams.emplace(number, record).second) << line;
        }
        ASSERT_EQ(datagrams.size(), capture.decoded ? capture.datagrams.size() : 0u)
            << result.output;
        for (auto const& [number, record] : datagrams) {
            SCOPED_TRACE("datagram " + std::to_string(number) + ": " + record.dump());
            Expected const& expected = capture.datagrams.at(number - 1);
            EXPECT_EQ(record.value("answers", std::uint64_t{0}), expected.answers);
            EXPECT_EQ(record.contains("ms"), expected.duration);
            EXPECT_EQ(record["flags"], Json(expected.flags));
            if (expected.client != nullptr) {
                EXPECT_EQ(record["client"].is_null() ? "" : record["client"].dump(),
                          expected.client);
            }
            auto const note = closed.find(number);
            bool const neverAnswered = note != closed.end() &&
                                       note->second != "none before the capture ended";
            EXPECT_EQ(neverAnswered, expected.neverAnswered);
        }
    }
}

TEST(CaptureTable, TheDissectorPairsAndFlagsEveryDatagramAsTheTableSays)
{
    if (std::string(ORVA_IPC_TSHARK).empty())
        GTEST_SKIP() << "tshark is not installed";
    Strings const fields{"orva-ipc.channel",    "orva-ipc.request_in", "orva-ipc.took",
                         "orva-ipc.unanswered", "orva-ipc.malformed",  "orva-ipc.client_id",
                         "_ws.expert.message"};
    for (auto const& capture : Captures()) {
        SCOPED_TRACE(capture.file);
        RunResult const result = DissectorFields(
            Path(capture.file), fields,
            {"-o", "orva-ipc.server_port:" + std::to_string(capture.serverPort)}, Bound);
        ASSERT_EQ(result.exitCode, 0) << result.errors;
        EXPECT_EQ(result.errors.find("Lua"), std::string::npos) << result.errors;

        // tshark shows every frame, the empty datagram too, which UDP hands to no dissector.
        auto const rows = Lines(result.output);
        ASSERT_EQ(rows.size(), capture.datagrams.size()) << result.output;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i + 1) + ": " + rows[i]);
            std::map<std::string, std::string> values;
            std::istringstream row(rows[i]);
            for (auto const& field : fields)
                std::getline(row, values[field], '\t');
            Expected const& expected = capture.datagrams[i];
            bool const emptyDatagram = expected.flags == Strings{"empty"};
            EXPECT_EQ(values["orva-ipc.channel"].empty(), !capture.decoded || emptyDatagram);
            EXPECT_EQ(values["orva-ipc.request_in"],
                      expected.answers == 0 ? "" : std::to_string(expected.answers));
            EXPECT_EQ(!values["orva-ipc.took"].empty(), expected.duration);
            EXPECT_EQ(!values["orva-ipc.unanswered"].empty(), expected.neverAnswered);
            EXPECT_EQ(!values["orva-ipc.malformed"].empty(), expected.malformed);
            if (expected.client != nullptr) {
                EXPECT_EQ(values["orva-ipc.client_id"], expected.client);
            }
            bool const timeWarning =
                values["_ws.expert.message"].find("time stamp") != std::string::npos ||
                values["_ws.expert.message"].find("stamped before") != std::string::npos;
            EXPECT_EQ(timeWarning, expected.timeWarning);
        }
    }
}

}  // namespace
