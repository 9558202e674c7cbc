// The matrix: one fresh simulator and one run of the command per fault, counted from the
// simulator's transcript, then the table and the verdict on the expectations.
#include "Matrix.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include <pthread.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "CommandRun.h"
#include "testing/FaultMatrix.h"
#include "testing/LoopbackClaim.h"

namespace Orva::Ipc::Sim {

namespace {

using Testing::FaultCase;

// As long as a test runner commonly gives a test between its SIGTERM and its SIGKILL.
constexpr std::chrono::milliseconds StopGrace{2000};

// What the simulator of one row saw; filled on its I/O thread.
struct Counts
{
    // Guards the three fields below: the transcript callback raises them on the simulator's
    // thread, and RunRow copies them once that simulator has stopped.
    std::mutex mutex;
    std::map<std::string, unsigned> requests;  // by command word; "other" for any other datagram
    unsigned events = 0;
    unsigned unanswered = 0;
};

// What RunRow hands to RunMatrix for a command that did start; PrintTable and the check of the
// expectations both read it.
struct Row
{
    FaultCase fault;
    std::string options;  // the simulator options that apply the fault
    CommandOutcome outcome;
    std::map<std::string, unsigned> requests;
    unsigned events = 0;
    unsigned unanswered = 0;
};

// The command word of a request datagram; only the protocol's own words are kept, so that what
// arrives from any local process costs one counter at most.
std::string WordOf(std::string const& datagram)
{
    // A datagram shorter than the prefix compares unequal as well, so the substr further down
    // always starts inside the datagram or at its end.
    std::string_view const prefix = Protocol::RequestPrefix;
    if (datagram.compare(0, prefix.size(), prefix) != 0)
        return "other";
    // The word ends at the next colon. Without one, find gives npos and substr stops at the
    // datagram's end, so the whole remainder is the word.
    std::string const word =
        datagram.substr(prefix.size(), datagram.find(':', prefix.size()) - prefix.size());
    std::string problem;
    // The fault parser doubles as the list of known words: a word counts when "drop:" plus that
    // word parses as a fault. "none" is put under "other" before the parser is asked.
    return word != "none" && Testing::ParseFaultCase("drop:" + word, problem) ? word : "other";
}

// This text is the table's cell and is also compared with the expectations, so changing a wording
// here changes which rows match.
std::string ExitText(CommandOutcome const& outcome)
{
    // Tested before the exit status, because a command stopped at the bound may still exit in its
    // own way: one that catches SIGTERM and exits 0 shows "timeout", not "0".
    if (outcome.timedOut)
        return "timeout";
    if (outcome.interrupted)
        return "interrupted";
    if (outcome.exitStatus)
        return std::to_string(*outcome.exitStatus);
    // No expectation line can hold this text, so a row that is named in the file and ended by a
    // signal of its own never meets it.
    return "signal " + std::to_string(outcome.signal);
}

// The map keeps the words sorted, so equal counts give equal text: two "register" and one "other"
// give "other=1 register=2". An empty map gives "-", which keeps the column visible.
std::string RequestsText(std::map<std::string, unsigned> const& requests)
{
    std::string text;
    for (auto const& [word, count] : requests)
        text += (text.empty() ? "" : " ") + word + "=" + std::to_string(count);
    return text.empty() ? "-" : text;
}

// One row: a fresh simulator for it (or none), the command once, the counts.
std::optional<Row> RunRow(FaultCase const& fault, MatrixArguments const& arguments,
                          std::string const& program, Testing::SimulatorOptions options,
                          std::optional<std::string> const& stateBytes, sigset_t const& signals,
                          std::string& problem)
{
    Row row;
    row.fault = fault;
    // `options` is this row's own copy, so the plan made for one fault does not reach the next
    // row.
    options.faults =
        Testing::PlanFor(fault, std::chrono::milliseconds(arguments.waitMs), options.faults);
    row.options = Testing::ServerListens(fault) ? Testing::SimulatorArguments(options.faults)
                                                : "(nothing listening)";
    // A copy of the state file for each row, so that every row starts from the same values.
    std::optional<std::filesystem::path> directory;
    if (!options.stateFile.empty()) {
        // mkdtemp writes the final name over the X's in place, so this has to be a writable
        // string; afterwards it holds the directory's real path.
        std::string pattern = (std::filesystem::temp_directory_path() / "orva-ipc-matrix-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) {
            problem = "cannot make a directory for the state file's copy";
            return std::nullopt;
        }
        directory = pattern;
        options.stateFile = (*directory / "state.json").string();
        // When the given state file could not be read there are no bytes, and the row's path then
        // names a file that does not exist yet.
        if (stateBytes)
            std::ofstream(options.stateFile, std::ios::binary) << *stateBytes;
    }
    // Removes the row's directory on every way out of RunRow. It is declared before the simulator
    // and so destroyed after it: the state file's directory is there for as long as the simulator
    // is.
    struct Cleanup
    {
        std::optional<std::filesystem::path> const& directory;
        ~Cleanup()
        {
            // The error_code overload keeps a failed removal from throwing out of the destructor.
            std::error_code ignored;
            if (directory)
                std::filesystem::remove_all(*directory, ignored);
        }
    } cleanup{directory};

    // Made for a row without a server too: the command is still given a definite address and port
    // to talk to.
    Testing::LoopbackClaim claim;
    options.address = claim.Address();
    options.port = claim.Port();
    // Shared with the transcript callback, which holds its own reference, so the counters cannot
    // go away while the callback exists.
    auto counts = std::make_shared<Counts>();
    std::unique_ptr<Testing::Simulator> simulator;
    claim.Release();
    if (Testing::ServerListens(fault)) {
        try {
            simulator = std::make_unique<Testing::Simulator>(options);
            // Set before Start, so that the first datagram is counted too. Lines of any kind not
            // named here change no counter.
            simulator->SetTranscript([counts](Testing::TranscriptLine const& line) {
                std::lock_guard lock(counts->mutex);
                if (line.kind == Testing::TranscriptLine::Kind::Request)
                    ++counts->requests[WordOf(line.data)];
                else if (line.kind == Testing::TranscriptLine::Kind::Event)
                    ++counts->events;
                else if (line.kind == Testing::TranscriptLine::Kind::NoAnswer)
                    ++counts->unanswered;
            });
            simulator->Start();
        } catch (std::exception const& error) {
            problem = error.what();
            return std::nullopt;
        }
    }
    std::string const server = options.address + ":" + std::to_string(options.port);
    std::fprintf(stderr, "orva-ipc-sim: matrix: %s: ORVA_IPC_SERVER=%s\n", fault.Name().c_str(),
                 server.c_str());
    // `program` is the resolved path, while arguments.command still begins with the name as the
    // user typed it, which becomes the command's argv[0].
    auto outcome = RunCommand(program, arguments.command, "ORVA_IPC_SERVER", server,
                              std::chrono::milliseconds(arguments.timeoutMs), StopGrace, signals,
                              problem);
    // Stopped before the result is looked at, so it happens for a command that could not start as
    // well, and before the counts are copied for the row.
    if (simulator)
        simulator->Stop();
    if (!outcome)
        return std::nullopt;
    row.outcome = *outcome;
    std::lock_guard lock(counts->mutex);
    row.requests = counts->requests;
    row.events = counts->events;
    row.unanswered = counts->unanswered;
    return row;
}

// The expected exit status of each fault named in `file`: lines "FAULT STATUS", STATUS a number
// or "timeout"; blank lines and lines from '#' on are skipped. Nullopt with `problem` set for an
// unreadable file or line, or a fault this matrix does not run.
std::optional<std::map<std::string, std::string>>
ReadExpectations(std::string const& file, std::vector<FaultCase> const& faults,
                 std::string& problem)
{
    std::ifstream in(file);
    if (!in) {
        problem = "--expect-matrix " + file + ": cannot be read";
        return std::nullopt;
    }
    std::map<std::string, std::string> expected;
    std::string line;
    // Skipped lines are counted too, so the number in a message is the line's real place in the
    // file, starting at 1.
    for (unsigned number = 1; std::getline(in, line); ++number) {
        // Without a '#', find gives npos and the whole line stays.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string name, status, extra;
        if (!(words >> name))
            continue;
        std::string const where = file + ":" + std::to_string(number) + ": ";
        words >> status;
        // The tests run in this order for stoi's sake: digits only and at most three of them, so
        // it can neither throw nor overflow. "255" and "007" pass, "256" and "-1" do not; a
        // missing status is empty and fails here.
        bool const isStatus = status == "timeout" ||
                              (!status.empty() && status.size() <= 3 &&
                               status.find_first_not_of("0123456789") == std::string::npos &&
                               std::stoi(status) < 256);
        if (!isStatus || (words >> extra)) {
            problem = where + "needs FAULT STATUS (STATUS 0 to 255 or timeout)";
            return std::nullopt;
        }
        std::string why;
        auto const fault = Testing::ParseFaultCase(name, why);
        if (!fault) {
            problem = where + why;
            return std::nullopt;
        }
        // With "--matrix drop" the rows are none and drop, so a line "late 1" is refused at the
        // start instead of never being checked.
        if (std::find(faults.begin(), faults.end(), *fault) == faults.end()) {
            problem = where;
            problem += "the matrix runs no row '" + name + "'";
            return std::nullopt;
        }
        // Keyed by the parsed fault's own name, as RunMatrix looks it up, and with leading zeros
        // removed: "007" is stored as "7", the form ExitText gives. A later line for the same
        // fault replaces an earlier one.
        expected[fault->Name()] = status == "timeout" ? status : std::to_string(std::stoi(status));
    }
    return expected;
}

void PrintTable(std::vector<Row> const& rows, bool json)
{
    if (json) {
        for (auto const& row : rows) {
            // One object per line of output; ordered_json prints the keys in the order they are
            // added here.
            nlohmann::ordered_json line{{"fault", row.fault.Name()}};
            // Null when a signal ended the command, which keeps that apart from an exit with
            // status 0.
            line["exit"] = row.outcome.exitStatus ? nlohmann::ordered_json(*row.outcome.exitStatus)
                                                  : nlohmann::ordered_json(nullptr);
            line["signal"] = row.outcome.signal;
            line["timedOut"] = row.outcome.timedOut;
            line["ms"] = row.outcome.ran.count();
            line["requests"] = row.requests;
            line["events"] = row.events;
            line["unanswered"] = row.unanswered;
            line["options"] = row.options;
            std::printf("%s\n", line.dump().c_str());
        }
        return;
    }
    // The header is an ordinary first line, so its titles count towards the widths. Every row
    // below must have as many cells, since the widths are sized from this one.
    std::vector<std::vector<std::string>> cells{
        {"fault", "exit", "time", "events", "unanswered", "requests", "options"}};
    for (auto const& row : rows) {
        char time[32];
        std::snprintf(time, sizeof time, "%.2f s",
                      static_cast<double>(row.outcome.ran.count()) / 1000.0);
        cells.push_back({row.fault.Name(), ExitText(row.outcome), time, std::to_string(row.events),
                         std::to_string(row.unanswered), RequestsText(row.requests),
                         row.options.empty() ? "-" : row.options});
    }
    std::vector<std::size_t> widths(cells.front().size(), 0);
    for (auto const& line : cells)
        for (std::size_t column = 0; column < line.size(); ++column)
            widths[column] = std::max(widths[column], line[column].size());
    for (auto const& line : cells) {
        std::string text;
        for (std::size_t column = 0; column < line.size(); ++column) {
            // Cells are padded to the widest in their column plus two spaces: "drop" in a column
            // 11 wide gets 9. The last column gets none, so no line ends in padding.
            text += line[column];
            if (column + 1 < line.size())
                text += std::string(widths[column] - line[column].size() + 2, ' ');
        }
        std::printf("%s\n", text.c_str());
    }
}

}  // namespace

// The options write straight into `arguments`, which must therefore outlive the parsing of the
// command line.
void AddMatrixOptions(CLI::App& app, MatrixArguments& arguments)
{
    auto* group = app.add_option_group(
        "Matrix", "Run a command once per fault: --matrix [FAULTS] -- COMMAND [ARGS...]");
    // Zero values are allowed so that a bare --matrix means all faults, and the delimiter makes
    // "drop,late" two values.
    group
        ->add_option("--matrix", arguments.faults,
                     "Run the command after -- once per fault, each against a fresh simulator, "
                     "and print one table; FAULTS (default all): none, drop, late, twice, "
                     "other-port, cut, error, empty, delay, no-server, restart, each narrowable "
                     "to one command word as NAME:WORD (drop:register); 'none' is always first")
        ->expected(0, 64)
        ->delimiter(',')
        ->type_name("FAULT");
    // The "2 s" in this help text is written by hand and has to follow StopGrace when that
    // changes.
    group
        ->add_option("--matrix-timeout", arguments.timeoutMs,
                     "Milliseconds each run may take; then its process group gets SIGTERM, and "
                     "SIGKILL 2 s later")
        ->capture_default_str()
        ->check(CLI::Range(1u, 3600000u));
    group
        ->add_option("--matrix-wait", arguments.waitMs,
                     "The command's reply wait in milliseconds, which the late and delay faults "
                     "are timed from")
        ->capture_default_str()
        ->check(CLI::Range(4u, 400000u));
    group
        ->add_option("--expect-matrix", arguments.expectFile,
                     "File of lines 'FAULT STATUS' (STATUS a number or timeout): the exit status "
                     "is 1 unless every row named meets it")
        ->type_name("FILE");
}

// Returns 2 for a usage error, found before any row runs; 1 when a row could not run, was
// interrupted or missed its expectation; otherwise 0.
int RunMatrix(MatrixArguments const& arguments, Testing::SimulatorOptions const& simulator,
              bool json)
{
    auto const usage = [](std::string const& problem) {
        std::fprintf(stderr, "orva-ipc-sim: %s\n", problem.c_str());
        return 2;
    };
    if (arguments.command.empty())
        return usage("--matrix needs a command after --: --matrix [FAULTS] -- COMMAND [ARGS...]");
    std::vector<FaultCase> faults{FaultCase{}};
    std::vector<std::string> names;
    for (auto const& text : arguments.faults)
        if (!text.empty())  // --matrix without a value
            names.push_back(text);
    // Here the list is replaced whole, the entry it began with included; named faults are added
    // after that entry instead.
    if (names.empty()) {
        faults = Testing::AllFaultCases();
    } else {
        for (auto const& text : names) {
            std::string problem;
            auto const fault = Testing::ParseFaultCase(text, problem);
            if (!fault)
                return usage("--matrix: " + problem);
            // Repeated faults run once, in the order first named: "drop,none,drop" gives none,
            // then drop.
            if (std::find(faults.begin(), faults.end(), *fault) == faults.end())
                faults.push_back(*fault);
        }
    }
    std::string problem;
    std::string const program = FindProgram(arguments.command.front(), problem);
    if (program.empty())
        return usage(problem);
    std::map<std::string, std::string> expected;
    if (!arguments.expectFile.empty()) {
        auto read = ReadExpectations(arguments.expectFile, faults, problem);
        if (!read)
            return usage(problem);
        expected = std::move(*read);
    }
    // Read once before the first row, and each row's simulator is pointed at its own copy, so what
    // one row stores does not show in the next.
    std::optional<std::string> stateBytes;
    if (!simulator.stateFile.empty()) {
        if (std::ifstream in{simulator.stateFile, std::ios::binary})
            stateBytes.emplace(std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>());
    }

    // Taken by sigtimedwait in RunCommand; blocked before any simulator starts a thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGCHLD);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Threads inherit this mask. It is not restored between rows, so a stop signal that arrives
    // there stays pending for a later run's wait.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::vector<Row> rows;
    int status = 0;
    for (auto const& fault : faults) {
        auto row = RunRow(fault, arguments, program, simulator, stateBytes, signals, problem);
        // A row that cannot run ends the matrix, but the rows finished before it are still printed
        // and checked.
        if (!row) {
            std::fprintf(stderr, "orva-ipc-sim: matrix: %s: %s\n", fault.Name().c_str(),
                         problem.c_str());
            status = 1;
            break;
        }
        // Added before the interruption is tested, so the interrupted row is in the table as well.
        rows.push_back(std::move(*row));
        if (rows.back().outcome.interrupted) {
            std::fprintf(stderr, "orva-ipc-sim: matrix: interrupted at %s\n", fault.Name().c_str());
            status = 1;
            break;
        }
    }
    PrintTable(rows, json);
    // Flushed before the complaints below, so that the table comes first where both streams go to
    // the same place.
    std::fflush(stdout);
    for (auto const& row : rows) {
        auto const found = expected.find(row.fault.Name());
        // A row the file does not name passes with any result. Rows not reached after a break are
        // not compared, but the status is already 1 then.
        if (found == expected.end() || found->second == ExitText(row.outcome))
            continue;
        std::fprintf(stderr, "orva-ipc-sim: matrix: %s: exit %s, expected %s\n",
                     row.fault.Name().c_str(), ExitText(row.outcome).c_str(),
                     found->second.c_str());
        status = 1;
    }
    return status;
}

}  // namespace Orva::Ipc::Sim
