// orva-ipc-sim: a simulator of the device's IPC server for development and tests on loopback.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "ByteText.h"
#include "Console.h"
#include "Learn.h"
#include "LineWriter.h"
#include "Matrix.h"
#include "ReplayMode.h"
#include "RequestHandler.h"
#include "Serve.h"
#include "SimManPage.h"
#include "StateFile.h"
#include "Transcript.h"
#include "testing/LoopbackClaim.h"
#include "testing/Simulator.h"

namespace {

using Orva::Ipc::Sim::LineWriter;
using Orva::Ipc::Testing::Simulator;
using Orva::Ipc::Testing::SimulatorOptions;

// Carries the program from its arguments to an exit status. It declares the options, answers a
// request for the manual page, splits off a command after "--", parses, and then refuses bad
// combinations and values before anything is served. What is left goes one of four ways: learning
// values into a state file, the matrix, the replay, or a simulator run through Serve. Signals are
// set up after the checks and before the last three. main wraps Run, turns an escaped exception
// into status 1 and checks that standard output was really written.
int Run(int argc, char** argv)
{
    CLI::App app{"orva-ipc-sim: a simulator of the device's IPC server on loopback.\n"
                 "Answers every request of the library, keeps a value store, sends events and "
                 "prints a transcript of every datagram. Standard input takes the commands\n"
                 "  event [--to ID] NAME [ARGS...]   send an event to one or every client\n"
                 "  event next                       --replay --events on-demand: the next "
                 "recorded event\n"
                 "  clients                          list the registered clients\n"
                 "  quit                             stop (as SIGINT or SIGTERM do)\n",
                 "orva-ipc-sim"};
    app.footer(
        "Once listening it prints 'orva-ipc-sim: listening on ADDRESS:PORT'. Each transcript line\n"
        "is DIRECTION KIND [CLIENT] PEER DATA, e.g. '<- request [3] 127.0.0.1:40000 "
        "orva:ipc:1.0:get:Dhcp';\nkinds: request, reply, event, answer, no-answer, fault, note.\n"
        "Exit status: 0 after SIGINT, SIGTERM or quit (state written), 1 when the port is taken, "
        "the\n"
        "state file or the replayed file is refused, a recording is not saved, or --expect finds "
        "a\ndifference, 2 for a usage error.");
    app.set_version_flag("--version",
                         std::string("orva-ipc-sim ") + ORVA_IPC_PROJECT_VERSION + ", protocol " +
                             std::string(Orva::Ipc::Protocol::Version),
                         "Show the program's version and the protocol's, and exit");
    // CLI11 keeps references to the variables bound below and fills them in app.parse, so they
    // must live at least as long as the app is used and hold their defaults before the options are
    // added.
    SimulatorOptions options;
    bool quiet = false;
    bool json = false;
    std::vector<std::string> valueTexts;
    // The times are plain numbers for CLI11 to parse and range-check; they become
    // std::chrono::milliseconds in options only after parsing, so options does not hold them
    // before that.
    unsigned eventTimeout = 2000;
    unsigned emitAfter = 100;
    unsigned delay = 0;
    unsigned late = 0;
    std::string replyBytes;
    std::string learnFrom;
    app.add_option("--address", options.address, "Address to listen on (127.0.0.0/8 only)")
        ->capture_default_str();
    app.add_option("--port", options.port, "Port to listen on (0: any free port)")
        ->capture_default_str();
    app.add_option("--state", options.stateFile,
                   "JSON file that keeps the value store; loaded at start, written after each set");
    // An option bound to a vector would otherwise swallow every following plain argument. With
    // allow_extra_args(false) each --value takes one text, and a second pair needs a second
    // --value.
    app.add_option("--value", valueTexts,
                   "KEY=VALUE added to the store at start (repeatable); as for a set and the state "
                   "file, the key without ':', '=', CR, LF or NUL, the value without CR, LF or NUL "
                   "and at most 994 bytes")
        ->allow_extra_args(false);
    app.add_option("--learn", learnFrom,
                   "Write the values FILE, a conversation or a pcap or pcapng capture, shows the "
                   "device holding into the --state file and exit, instead of serving")
        ->type_name("FILE");
    app.add_flag("--quiet", quiet, "No transcript");
    app.add_flag("--json", json, "Transcript as one JSON object per line");
    app.add_option("--emit", options.emitOnRegister,
                   "Event NAME[:ARGS] sent to each client after its register (repeatable)")
        ->allow_extra_args(false);
    app.add_option("--emit-after", emitAfter,
                   "Milliseconds between a register and its --emit events")
        ->capture_default_str();
    app.add_option("--event-timeout", eventTimeout, "Milliseconds to wait for an event's answer")
        ->capture_default_str()
        ->check(CLI::Range(1u, 600000u));
    app.add_option("--delay", delay, "Milliseconds added to every reply")
        ->check(CLI::Range(0u, 600000u));
    // The group is looked up again by the name "Faults" once parsing is done, to see whether
    // --reply-bytes was given; get_option_group throws when the name is not found, so the two
    // spellings must stay the same.
    auto* faults = app.add_option_group("Faults", "Applied to replies picked by --fault-share, "
                                                  "--faults and --fault-on; off by default");
    faults->add_flag("--drop", options.faults.drop, "Send no reply");
    faults->add_option("--late", late, "Hold the reply this many milliseconds")
        ->check(CLI::Range(1u, 600000u));
    faults->add_flag("--twice", options.faults.twice, "Send the reply twice");
    faults->add_option("--reply-bytes", replyBytes,
                       "Send these bytes instead (\\r \\n \\t \\xHH \\\\ understood)");
    faults->add_flag("--other-port", options.faults.otherPort, "Send the reply from another port");
    faults
        ->add_option("--reply-length", options.faults.replyLength,
                     "Lengthen the reply with '~' to this many bytes (the library reads 1000)")
        ->check(CLI::Range(1u, 65507u));
    faults->add_flag("--restart", options.faults.restart,
                     "Restart once, before the first request (of --fault-on's word) that comes "
                     "while a client is registered: forget every registration and the values "
                     "--state does not keep");
    faults
        ->add_option("--fault-share", options.faults.share,
                     "Share of the replies that get the fault, 0 to 1")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 1.0));
    faults->add_option("--faults", options.faults.limit, "Fault at most N replies (0: no limit)")
        ->capture_default_str();
    // A CLI11 validator returns the text of the problem, and an empty text accepts the word. A bad
    // word therefore ends as a parse error, with exit status 2.
    faults
        ->add_option("--fault-on", options.faults.onlyCommand,
                     "Fault only the replies to this command word (e.g. get)")
        ->check(CLI::Validator(
            [](std::string& word) { return Orva::Ipc::Testing::FaultCommandProblem(word); }, ""))
        ->type_name("WORD");
    faults->add_option("--seed", options.faults.seed, "Seed of the fault draws")
        ->capture_default_str();

    Orva::Ipc::Sim::ReplayArguments replayArguments;
    Orva::Ipc::Sim::AddReplayOptions(app, replayArguments);
    Orva::Ipc::Sim::MatrixArguments matrixArguments;
    Orva::Ipc::Sim::AddMatrixOptions(app, matrixArguments);

    // Stands after the last option is added, because the page is made from the app and would lack
    // later ones, and before parsing, so that none of the usage checks below can get in its way.
    if (Orva::Ipc::Tools::AsksForManPage(argc, argv)) {
        std::fputs(Orva::Ipc::Tools::ManPageText(app, Orva::Ipc::Sim::SimManPage()).c_str(),
                   stdout);
        return 0;
    }
    // The matrix's command follows "--" and is the command's own: CLI11 sees only what precedes.
    int parsed = argc;
    // Stops at the first "--", so a later one belongs to the command. For orva-ipc-sim --matrix
    // drop -- ./t -- a the loop stops at index 3: parsed is 3, CLI11 sees the three arguments
    // before it, and the command is ./t, --, a.
    for (int index = 1; index < argc; ++index)
        if (std::string_view(argv[index]) == "--") {
            parsed = index;
            matrixArguments.command.assign(argv + index + 1, argv + argc);
            break;
        }
    try {
        app.parse(parsed, argv);
    } catch (CLI::ParseError const& error) {
        // app.exit prints the help, the version or the error and returns 0 for the first two.
        // CLI11's various error codes are folded into 2, the one status the manual gives to usage
        // errors.
        int const code = app.exit(error);
        return code == 0 ? 0 : 2;
    }
    if (auto const problem = Orva::Ipc::Sim::ReplayUsageProblem(app, replayArguments, options);
        !problem.empty()) {
        std::fprintf(stderr, "orva-ipc-sim: %s\n", problem.c_str());
        return 2;
    }
    matrixArguments.given = app.count("--matrix") > 0;
    // parsed differs from argc exactly when a "--" was found, so this refuses both halves of a
    // mismatch: --matrix without "--", and "--" without --matrix.
    if (matrixArguments.given != (parsed != argc)) {
        std::fprintf(stderr, "orva-ipc-sim: %s\n",
                     matrixArguments.given
                         ? "--matrix needs -- and a command: --matrix [FAULTS] -- COMMAND [ARGS...]"
                         : "a command after -- is run by --matrix only");
        return 2;
    }
    // Counts the options as given on the command line instead of comparing values, so one that
    // merely repeats its default is refused too.
    if (!matrixArguments.given &&
        (app.count("--matrix-timeout") > 0 || app.count("--matrix-wait") > 0 ||
         app.count("--expect-matrix") > 0)) {
        std::fprintf(stderr, "orva-ipc-sim: --matrix-timeout, --matrix-wait and --expect-matrix "
                             "belong to --matrix\n");
        return 2;
    }
    // Learning ends the program here, ahead of the address and --value checks, and its result is
    // the exit status; no simulator is made and no signal handling is changed.
    if (!learnFrom.empty()) {
        if (options.stateFile.empty()) {
            std::fprintf(stderr, "orva-ipc-sim: --learn needs --state FILE to write to\n");
            return 2;
        }
        return Orva::Ipc::Sim::Learn(learnFrom, options.stateFile);
    }
    // Refused before anything is bound: the simulator never listens beyond loopback.
    if (!Orva::Ipc::Testing::IsLoopbackAddress(options.address)) {
        std::fprintf(stderr, "orva-ipc-sim: --address %s is not in 127.0.0.0/8\n",
                     options.address.c_str());
        return 2;
    }
    for (auto const& text : valueTexts) {
        // The split is at the first '=', so the value may hold more of them: Name=a=b gives the
        // key Name and the value a=b. An '=' at position 0 would mean an empty key and is refused.
        auto const equals = text.find('=');
        if (equals == std::string::npos || equals == 0) {
            std::fprintf(stderr, "orva-ipc-sim: --value needs KEY=VALUE, not '%s'\n",
                         Orva::Ipc::Testing::Escaped(text).c_str());
            return 2;
        }
        std::string const key = text.substr(0, equals);
        std::string const value = text.substr(equals + 1);
        // Problems are shown with the text escaped, so that control bytes in an argument do not
        // reach the terminal raw.
        if (auto const problem = Orva::Ipc::Testing::StoredValueProblem(key, value);
            !problem.empty()) {
            std::fprintf(stderr, "orva-ipc-sim: --value %s: %s\n",
                         Orva::Ipc::Testing::Escaped(text).c_str(), problem.c_str());
            return 2;
        }
        // Assignment, not insertion: when a key is given twice, the later --value wins.
        options.values[key] = value;
    }
    std::optional<Orva::Ipc::Testing::ReplayOptions> replayOptions;
    if (!replayArguments.file.empty()) {
        std::string problem;
        // An empty result means failure, with the reason in problem. Past this block,
        // replayOptions holds a value only for a replay run, which is what the choice further down
        // tests.
        replayOptions = Orva::Ipc::Sim::ToReplayOptions(replayArguments, problem);
        if (!replayOptions) {
            std::fprintf(stderr, "orva-ipc-sim: %s\n", problem.c_str());
            return 2;
        }
    }
    options.eventTimeout = std::chrono::milliseconds(eventTimeout);
    options.emitAfter = std::chrono::milliseconds(emitAfter);
    options.delay = std::chrono::milliseconds(delay);
    options.faults.late = std::chrono::milliseconds(late);
    // Asks whether the option was given, not whether its text is empty, so that an empty reply can
    // be asked for as well.
    if (!app.get_option_group("Faults")->get_option("--reply-bytes")->empty())
        options.faults.replyBytes = Orva::Ipc::Sim::Unescaped(replyBytes);

    // Signals are taken by sigwait on this thread only, so they are blocked before any thread
    // starts and every thread inherits the mask.
    sigset_t stopSignals;
    // A sigset_t has no defined content until it is initialised, so this must come before the
    // first sigaddset.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a pipe whose reader has gone then fails with EPIPE, which the writing code can
    // handle, instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Under a file-size limit a save then fails with EFBIG and the set is refused, instead of the
    // signal ending the server.
    std::signal(SIGXFSZ, SIG_IGN);

    // Asked before the replay, and from here on the signals are already blocked, as they must be
    // before either mode or the simulator starts a thread.
    if (matrixArguments.given)
        return Orva::Ipc::Sim::RunMatrix(matrixArguments, options, json);
    if (replayOptions)
        return Orva::Ipc::Sim::RunReplay(replayArguments, *replayOptions, options, quiet, json,
                                         stopSignals);

    std::unique_ptr<Simulator> simulator;
    // Only construction is guarded here; a failure to start is caught inside Serve, which reports
    // it and returns NotStarted. Both end in status 1.
    try {
        simulator = std::make_unique<Simulator>(options);
    } catch (std::exception const& error) {
        std::fprintf(stderr, "orva-ipc-sim: %s\n", error.what());
        return 1;
    }
    // Replies never wait for the transcript: the I/O thread only queues its lines.
    auto const served = Orva::Ipc::Sim::Serve(
        *simulator, quiet, json, stopSignals,
        [&simulator, json](LineWriter& out, LineWriter& errors) {
            // The reference to simulator stays good because Serve runs the console to its end
            // before it returns, and the pointer is reset only after that.
            return Orva::Ipc::Sim::SimulatorCommands(*simulator, json, out, errors);
        });
    // Destroys the simulator before Run returns, so its cleanup is over by the time main checks
    // the output; served is a plain value and does not depend on it.
    simulator.reset();
    // NotStarted and TranscriptCut share status 1; Serve has already said on standard error which
    // it was.
    return served == Orva::Ipc::Sim::ServeEnd::Whole ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    int status = 1;
    try {
        status = Run(argc, argv);
    } catch (std::exception const& error) {
        // A thread or pipe that the system refused; the simulator cannot run without it.
        std::fprintf(stderr, "orva-ipc-sim: %s\n", error.what());
        // Leaves at once, past the output check below, since the status is a failure already.
        return 1;
    }
    // Help, a manual page or a matrix's table that never reached its reader is output lost: a
    // script must not take it for a success.
    std::cout.flush();
    // Both layers are checked because the output takes both ways: the manual page goes through
    // fputs, whose result is not looked at there. A buffered write may fail only at fflush, while
    // ferror still remembers an earlier failure.
    if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fputs("orva-ipc-sim: writing the output failed\n", stderr);
        // An earlier failure keeps its own status: 2 stays 2, and only 0 becomes 1.
        return status == 0 ? 1 : status;
    }
    return status;
}
