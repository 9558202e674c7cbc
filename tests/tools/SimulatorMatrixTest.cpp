// orva-ipc-sim --matrix as built, with the command-line client and the tour as the commands: the
// rows a well-behaved client gives, the restart that stops events until a client registers again,
// the expectations, the refusals that run nothing, and a command stopped at its bound.
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ChildProcess.h"
#include "TemporaryDirectory.h"

namespace {

using namespace std::chrono_literals;
using Orva::Ipc::TestSupport::RunResult;
using Orva::Ipc::TestSupport::RunToEnd;

// A program of this build as the matrix's command: under the cross build's emulator, if any.
std::vector<std::string> Target(std::string const& program)
{
    // The emulator setting is split at white space, so an emulator with options of its own becomes
    // several words. The program has to come after them, since what follows an emulator is what it
    // runs.
    std::vector<std::string> words;
    std::istringstream emulator(ORVA_IPC_EMULATOR);
    for (std::string word; emulator >> word;)
        words.push_back(word);
    words.push_back(program);
    return words;
}

// Makes one shell text of the words for `sh -c`, each in single quotes so that a space inside a
// word does not split it: {"a", "b c"} gives 'a' 'b c'. A word must hold no single quote itself,
// as that would end the quoting early.
std::string Joined(std::vector<std::string> const& words)
{
    std::string text;
    for (auto const& word : words)
        text += (text.empty() ? "" : " ") + ("'" + word + "'");
    return text;
}

// Runs the simulator as `sim OPTIONS -- COMMAND`. The options are taken by value because the whole
// command line is built inside them. `limit` bounds the complete matrix with all its rows, whereas
// --matrix-timeout in the options bounds one run.
RunResult Matrix(std::vector<std::string> options, std::vector<std::string> const& command,
                 std::chrono::milliseconds limit = 30s)
{
    options.insert(options.begin(), ORVA_IPC_SIM);
    options.push_back("--");
    options.insert(options.end(), command.begin(), command.end());
    return RunToEnd(options, limit);
}

// The JSON Lines of a --json matrix, by fault name.
std::map<std::string, nlohmann::json> Rows(std::string const& output)
{
    // A line that is not JSON, or that has no "fault", throws and so fails the test. Two rows of
    // one fault would fold into one entry, which is why the callers compare the number of rows.
    std::map<std::string, nlohmann::json> rows;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        auto row = nlohmann::json::parse(line);
        rows[row.at("fault").get<std::string>()] = row;
    }
    return rows;
}

// What the command printed in the run of `fault` (the matrix passes it on to standard error).
std::string OutputOf(std::string const& errors, std::string const& fault)
{
    // The colon and space after the name make the match exact: "drop" does not find the part of
    // "drop:register". For the last run no further heading is found, and substr then cuts the
    // oversized length down to the end of the text.
    auto const start = errors.find("matrix: " + fault + ": ");
    if (start == std::string::npos)
        return {};
    return errors.substr(start, errors.find("orva-ipc-sim: matrix: ", start + 1) - start);
}

TEST(SimulatorMatrix, CliGetThroughEveryFaultGivesTheRowsOfAWellBehavedClient)
{
    auto command = Target(ORVA_IPC_CLI);
    command.insert(command.end(), {"--timeout", "300", "get", "Hostname"});
    // --matrix stands last and names no fault, which runs the whole set. The wait of 300 ms equals
    // the client's own --timeout.
    auto const run = Matrix(
        {"--json", "--value", "Hostname=matrix-host", "--matrix-wait", "300", "--matrix"}, command);
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    auto const rows = Rows(run.output);
    struct Case
    {
        char const* fault;
        int exit;
        char const* requests;  // as the JSON row holds them
    };
    // Where the register gets no usable reply the client gives up, so no get or unregister is
    // counted and it exits with 1. Without a server nothing is there to count, hence the empty
    // object.
    std::vector<Case> const cases{
        {"none", 0, R"({"get":1,"register":1,"unregister":1})"},
        {"drop", 1, R"({"register":1})"},
        {"late", 1, R"({"register":1})"},
        {"twice", 0, R"({"get":1,"register":1,"unregister":1})"},
        {"other-port", 1, R"({"register":1})"},
        {"cut", 1, R"({"register":1})"},
        {"error", 1, R"({"register":1})"},
        {"empty", 1, R"({"register":1})"},
        {"delay", 0, R"({"get":1,"register":1,"unregister":1})"},
        {"no-server", 1, "{}"},
        // The get after the restart is answered from the values the server started with; the
        // unregister names a client it forgot.
        {"restart", 0, R"({"get":1,"register":1,"unregister":1})"},
    };
    // Equal sizes, together with the lookup of each name below, prove that the rows are exactly
    // these faults. A fault added to the simulator needs its line in the table.
    ASSERT_EQ(rows.size(), cases.size()) << run.output;
    // The order is checked on the raw text because the map sorts its rows by name.
    EXPECT_EQ(run.output.substr(0, run.output.find('\n')).find(R"({"fault":"none")"), 0u)
        << "the baseline comes first";
    for (auto const& item : cases) {
        SCOPED_TRACE(item.fault);
        auto const& row = rows.at(item.fault);
        EXPECT_EQ(row.at("exit"), item.exit);
        // Both sides are compared as JSON, so the order of the counters does not matter.
        EXPECT_EQ(row.at("requests"), nlohmann::json::parse(item.requests));
        EXPECT_FALSE(row.at("timedOut").get<bool>());
        if (item.exit == 0) {
            EXPECT_NE(OutputOf(run.errors, item.fault).find("Hostname=matrix-host"),
                      std::string::npos)
                << "a reply sent twice, or held within the wait, still gives the right value";
        }
    }
    EXPECT_EQ(rows.at("drop").at("options"), "--drop --seed 1");
    // 450 ms lies beyond the client's timeout of 300 ms, which is why this row exits with 1 while
    // "delay" exits with 0.
    EXPECT_EQ(rows.at("late").at("options"), "--late 450 --seed 1");
}

TEST(SimulatorMatrix, RestartStopsTheEventsOfAClientUntilItRegistersAgain)
{
    // The tour registers once and then waits for its event: after the restart none comes.
    auto const tour = Matrix({"--json", "--emit", "demoEvent:hello", "--matrix-timeout", "2500",
                              "--matrix", "error,restart"},
                             Target(ORVA_IPC_TOUR));
    ASSERT_EQ(tour.exitCode, 0) << tour.errors;
    auto const tourRows = Rows(tour.output);
    // Two faults are named but three rows come: the baseline "none" is run as well.
    ASSERT_EQ(tourRows.size(), 3u) << tour.output;
    EXPECT_EQ(tourRows.at("none").at("exit"), 0);
    EXPECT_GE(tourRows.at("none").at("events").get<int>(), 1);
    EXPECT_EQ(tourRows.at("error").at("exit"), 1);
    EXPECT_EQ(tourRows.at("restart").at("events"), 0);
    EXPECT_TRUE(tourRows.at("restart").at("timedOut").get<bool>())
        << "the tour waits for the event that never comes, and is stopped at the bound";

    // Two programs in a row: the second registers again, and its event reaches it.
    std::string const cli = Joined(Target(ORVA_IPC_CLI));
    // The restart strikes at the get of the first program, so its register is forgotten. The
    // listen then registers anew, which makes the count of 2 below. Because of && it runs only if
    // the get succeeded, and the exit status of the row covers both programs.
    auto const again =
        Matrix({"--json", "--emit", "hello", "--emit-after", "500", "--matrix", "restart:get"},
               {"sh", "-c",
                cli + " --timeout 300 get Hostname && " + cli + " --timeout 300 listen --count 1"});
    ASSERT_EQ(again.exitCode, 0) << again.errors;
    auto const rows = Rows(again.output);
    ASSERT_EQ(rows.size(), 2u) << again.output;
    auto const& restart = rows.at("restart:get");
    EXPECT_EQ(restart.at("exit"), 0) << again.errors;
    EXPECT_EQ(restart.at("events"), 1);
    EXPECT_EQ(restart.at("requests").at("register"), 2);
    EXPECT_EQ(restart.at("options"), "--restart --fault-on get --seed 1");
}

TEST(SimulatorMatrix, ExpectationsNameEachRowThatDidNotMeetThem)
{
    Orva::Ipc::TestSupport::TemporaryDirectory directory;
    std::string const file = directory.Path() + "/expected";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the simulator reads it. "error 0" is wrong on purpose, since that fault makes the client
    // exit with 1.
    std::ofstream(file) << "# fault and exit status\nnone 0\ndrop:register 1\nerror 0\n";
    auto command = Target(ORVA_IPC_CLI);
    command.insert(command.end(), {"--timeout", "300", "get", "Hostname"});
    auto const run =
        Matrix({"--matrix-wait", "300", "--expect-matrix", file, "--matrix", "drop:register,error"},
               command);
    EXPECT_EQ(run.exitCode, 1) << run.errors;
    EXPECT_NE(run.errors.find("matrix: error: exit 1, expected 0"), std::string::npos)
        << run.errors;
    // Only the line for drop:register expects 1, so this text could come from no other row.
    EXPECT_EQ(run.errors.find("expected 1"), std::string::npos) << "drop:register met it";
    EXPECT_NE(run.output.find("drop:register"), std::string::npos) << run.output;
}

TEST(SimulatorMatrix, RefusesBadInputBeforeRunningAnything)
{
    struct Case
    {
        // The complete arguments after the program name. They bypass Matrix(), which would add the
        // "--" that some of the cases leave out.
        std::vector<std::string> arguments;
        char const* reason;
    };
    std::vector<Case> const cases{
        {{"--matrix", "nap", "--", "true"}, "unknown fault 'nap'"},
        {{"--matrix", "drop:gett", "--", "true"}, "'drop:gett': 'gett' is no command"},
        {{"--matrix", "none:get", "--", "true"}, "applies to no command word"},
        {{"--matrix", "--", "/nonexistent/program"}, "cannot run '/nonexistent/program'"},
        {{"--matrix", "--", "no-such-program-anywhere"}, "not found in PATH"},
        {{"--matrix", "drop"}, "--matrix needs -- and a command"},
        {{"--", "true"}, "run by --matrix only"},
        {{"--matrix-timeout", "10", "--port", "0"}, "belong to --matrix"},
    };
    for (auto const& item : cases) {
        SCOPED_TRACE(item.reason);
        auto arguments = item.arguments;
        arguments.insert(arguments.begin(), ORVA_IPC_SIM);
        auto const run = RunToEnd(arguments, 10s);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.errors.find(item.reason), std::string::npos) << run.errors;
        EXPECT_EQ(run.output, "") << "nothing ran";
        // Rows go to standard output and words about the runs to standard error, so both are
        // searched for traces of a run.
        EXPECT_EQ(run.errors.find("ORVA_IPC_SERVER="), std::string::npos) << "nothing ran";
    }
}

TEST(SimulatorMatrix, StopsAHangingCommandAtItsBoundAndGoesOn)
{
    auto const started = std::chrono::steady_clock::now();
    auto const run = Matrix({"--matrix-timeout", "200", "--matrix", "drop"}, {"sleep", "30"});
    auto const took = std::chrono::steady_clock::now() - started;
    // A run stopped at its bound is a result like others; without expectations it does not make
    // the matrix fail.
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    // Two runs of 200 ms fit easily, while a single sleep left to finish would take 30 s.
    EXPECT_LT(took, 10s);
    std::istringstream lines(run.output);
    std::string header, none, drop;
    std::getline(lines, header);
    std::getline(lines, none);
    std::getline(lines, drop);
    // rfind with position 0 tests for a prefix. The space after the name keeps a longer fault name
    // from passing.
    EXPECT_EQ(none.rfind("none ", 0), 0u) << run.output;
    EXPECT_NE(none.find(" timeout "), std::string::npos) << run.output;
    EXPECT_EQ(drop.rfind("drop ", 0), 0u) << run.output;
    EXPECT_NE(drop.find(" timeout "), std::string::npos) << run.output;
}

}  // namespace
