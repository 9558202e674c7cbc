// The replay's command line: what each option means for Testing::Replay, what it refuses, and the
// run from the file's first byte to the report and the saved recording.
#include "ReplayMode.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <vector>

#include <unistd.h>

#include "Console.h"
#include "LineWriter.h"
#include "Recording.h"
#include "ReplayConsole.h"
#include "Serve.h"
#include "StateFile.h"
#include "Transcript.h"
#include "testing/LoopbackClaim.h"

namespace Orva::Ipc::Sim {

namespace {

using Testing::ReplayOptions;

// The replay's options, in the order --help lists them.
char const* const ReplayOnly[] = {
    "--match",  "--order",  "--timing",  "--unmatched", "--unmatched-silent",
    "--events", "--record", "--forward", "--save",      "--expect"};
// The plain simulator's options that a replay has no use for: the conversation gives every
// answer and every event.
char const* const SimulatorOnly[] = {
    "--state",       "--value",  "--emit",     "--emit-after",  "--delay",
    "--drop",        "--late",   "--twice",    "--reply-bytes", "--other-port",
    "--fault-share", "--faults", "--fault-on", "--seed"};

// Whether the option stood on the command line, whatever its value. Several options have defaults,
// so comparing values would not tell: "--match line" counts as given although line is the default.
bool Given(CLI::App const& app, std::string const& name)
{
    // Also finds the options of the option groups.
    CLI::Option const* option = app.get_option_no_throw(name);
    return option != nullptr && option->count() > 0;
}

// "ADDRESS" or "ADDRESS:PORT" (the server's port when none is given).
bool ParseForward(std::string const& text, ReplayOptions& options, std::string& problem)
{
    std::string address = text;
    unsigned long port = Protocol::ServerPort;
    if (auto const colon = text.rfind(':'); colon != std::string::npos) {
        address = text.substr(0, colon);
        std::string const digits = text.substr(colon + 1);
        char* end = nullptr;
        port = std::strtoul(digits.c_str(), &end, 10);
        // strtoul stops at the first character that is no digit, so "19x" leaves end on the x and
        // is refused. It would also accept a minus sign and wrap the value round, hence the test
        // for one. A number too large for it comes back as the largest unsigned long and fails the
        // upper bound.
        if (digits.empty() || *end != '\0' || digits[0] == '-' || port == 0 || port > 65535) {
            problem = "--forward " + text + ": the port must be a number from 1 to 65535";
            return false;
        }
    }
    // Checked after the port, so a text wrong in both parts is refused for its port.
    if (!Testing::IsLoopbackAddress(address)) {
        problem = "--forward " + text +
                  " is not in 127.0.0.0/8: the replay forwards only to a server on this "
                  "machine's loopback (the device's own server is 127.0.0.1:1901)";
        return false;
    }
    options.forwardAddress = address;
    options.forwardPort = static_cast<std::uint16_t>(port);
    return true;
}

// The factor of "xF": a finite number from 0, all of the text.
std::optional<double> TimeFactor(std::string const& text)
{
    // A lone "x" has no number and is refused here, which also means that text[1] exists for the
    // test below.
    if (text.size() < 2 || text[0] != 'x')
        return std::nullopt;
    char* end = nullptr;
    // "x0.5" gives 0.5 and "x0" gives 0, the same as none. A number too large, such as "x1e999",
    // comes back infinite and is refused with the other non-finite values.
    double const factor = std::strtod(text.c_str() + 1, &end);
    // strtod would skip leading blanks and take "inf" and "nan".
    if (std::isspace(static_cast<unsigned char>(text[1])) || *end != '\0' ||
        !std::isfinite(factor) || factor < 0)
        return std::nullopt;
    return factor;
}

// One line on standard error, written whole: what follows the stop is the result, and nothing
// waits on the I/O thread any more.
void Say(std::string const& line)
{
    // The line is passed as an argument and not as the format, so a percent sign in a file name or
    // a request prints as it is.
    std::fprintf(stderr, "%s\n", line.c_str());
}

// The report at the end: one line saying whether the clients did what the file holds, then the
// replay's report of the differences (the first 100, then their count). Gives whether there were
// none.
bool Report(Testing::Replay const& replay, std::string const& file)
{
    std::string const differences = replay.Differences(Testing::ReplayCheck::Complete);
    if (differences.empty()) {
        Say("orva-ipc-sim: replay: the clients did just what " + file + " holds");
        return true;
    }
    Say("orva-ipc-sim: replay: the clients did otherwise than " + file + " holds:");
    std::fputs(differences.c_str(), stderr);
    return false;
}

// What the save needs of the replayed file once the replay holds its conversation.
struct GivenRecording
{
    // Both counts are taken before the conversation is moved into the replay. SaveRecorded
    // subtracts one of them from what Recorded() returns to find how many exchanges are new:
    // entries for Missing, events for All.
    std::size_t entries = 0;
    std::size_t events = 0;
    bool capture = false;
    std::string text;  // a conversation file's bytes, for Record::Missing
};

// Writes what a record mode recorded, whole or not at all. Missing from a conversation file:
// that file's bytes as they were (its comments too) and a line for each recorded exchange;
// otherwise the conversation as the replay leaves it. Nothing recorded leaves the file alone.
bool SaveRecorded(Testing::Replay const& replay, ReplayOptions const& options,
                  GivenRecording const& given, std::string const& target)
{
    // False only when the file could not be written; having nothing to save counts as success.
    Testing::Conversation const recorded = replay.Recorded();
    // Recorded() begins with the given entries (Missing) or ends with the given events (All).
    std::size_t const keptFromGiven =
        options.record == ReplayOptions::Record::Missing ? given.entries : given.events;
    std::size_t const begin = options.record == ReplayOptions::Record::Missing ? given.entries : 0;
    // Missing with 5 given entries and 7 afterwards adds 2, at indexes 5 and 6. All with 3 given
    // events and 10 entries afterwards adds 7. The subtraction is unsigned, so it relies on
    // Recorded() still holding what was given.
    std::size_t const added = recorded.entries.size() - keptFromGiven;
    // The target is not touched in this case, and a --save file that does not exist yet is not
    // created.
    if (added == 0) {
        Say("orva-ipc-sim: replay: no exchange was recorded; " + target + " is left as it was");
        return true;
    }
    std::string text;
    // Appending keeps the comments and layout that writing the parsed conversation anew would
    // lose. A capture has no such text, so even with Missing it takes the other branch and is
    // written out as a whole conversation.
    if (options.record == ReplayOptions::Record::Missing && !given.capture) {
        text = given.text;
        // Without this the first added line would run on from a last line that lacks its line end.
        if (!text.empty() && text.back() != '\n')
            text += '\n';
        for (std::size_t i = begin; i < recorded.entries.size(); ++i)
            text += Testing::ConversationLine(recorded.entries[i]) + "\n";
    } else {
        text = Testing::ConversationText(recorded);
    }
    std::string why;
    if (!Testing::ReplaceFile(target, text, why)) {
        Say("orva-ipc-sim: replay: the recorded conversation was not written to " + target + ": " +
            why + "; nothing of it was kept");
        return false;
    }
    Say("orva-ipc-sim: replay: recorded " + std::to_string(added) + " exchange" +
        (added == 1 ? "" : "s") + " into " + target);
    return true;
}

}  // namespace

// The options write straight into the arguments, which must therefore outlive the parsing. The
// defaults shown in the help are the values the arguments hold when this is called. The membership
// checks matter later too: ToReplayOptions treats a word it does not name as the default.
void AddReplayOptions(CLI::App& app, ReplayArguments& arguments)
{
    auto* group = app.add_option_group(
        "Replay", "Serve a recorded conversation instead of the simulator's own answers");
    group
        ->add_option("--replay", arguments.file,
                     "Serve FILE, a conversation (docs/CONVERSATIONS.md) or a pcap or pcapng "
                     "capture of the device's traffic: each request gets the recorded reply of "
                     "the matching recorded request, each event goes out as recorded")
        ->type_name("FILE");
    group
        ->add_option("--match", arguments.match,
                     "Which recorded request a request matches: line (the same bytes) or "
                     "any-key-order (a get or set with the same keys in any order)")
        ->check(CLI::IsMember({"line", "any-key-order"}))
        ->capture_default_str();
    group
        ->add_option("--order", arguments.order,
                     "Which matching recorded request answers: first-unused, or recorded (in "
                     "the recorded order; one that comes early is reported out of order)")
        ->check(CLI::IsMember({"first-unused", "recorded"}))
        ->capture_default_str();
    group
        ->add_option("--timing", arguments.timing,
                     "Recorded latencies and event times: recorded, none (at once) or xF, F "
                     "times as long (x0.5 in half the time, x2 twice as slow)")
        ->check(CLI::Validator(
            [](std::string& text) {
                // An empty string means accepted. ToReplayOptions uses the same TimeFactor, so a
                // text that passes here also converts there.
                return text == "recorded" || text == "none" || TimeFactor(text)
                           ? std::string()
                           : "'" + text + "' is not recorded, none or xF with F a number from 0";
            },
            "recorded|none|xF"))
        ->capture_default_str();
    group
        ->add_option_function<std::string>(
            "--unmatched",
            [&arguments](std::string const& text) {
                // A callback instead of a plain binding, because an empty TEXT is a valid reply:
                // the flag tells "--unmatched" with empty text from an option that was left out.
                arguments.unmatched = text;
                arguments.unmatchedGiven = true;
            },
            "Reply to a request with no match (\\r \\n \\t \\xHH \\\\ understood; "
            "default 'ERROR no recorded answer')")
        ->type_name("TEXT");
    group->add_flag("--unmatched-silent", arguments.unmatchedSilent,
                    "No reply at all to a request with no match");
    group
        ->add_option("--events", arguments.events,
                     "When the recorded events go out: recorded (at their times after their "
                     "client's register) or on-demand (one at each console command event next)")
        ->check(CLI::IsMember({"recorded", "on-demand"}))
        ->capture_default_str();
    group
        ->add_option("--record", arguments.record,
                     "Forward to the --forward server and record: none, missing (the requests "
                     "with no match, answered by the server) or all (every request; the "
                     "recorded replies are not used)")
        ->check(CLI::IsMember({"none", "missing", "all"}))
        ->capture_default_str();
    group
        ->add_option("--forward", arguments.forward,
                     "The server the record modes forward to, ADDRESS[:PORT] in 127.0.0.0/8 "
                     "(port 1901 when none is given)")
        ->type_name("ADDRESS[:PORT]");
    group
        ->add_option("--save", arguments.save,
                     "Where the record modes write the recorded conversation at the end, whole "
                     "(default: the replayed conversation file itself)")
        ->type_name("FILE");
    group->add_flag("--expect", arguments.expect,
                    "Exit with status 1 when the clients did otherwise than the file holds "
                    "(the report at the end names each difference)");
}

// Gives the first problem found, or an empty string when the options go together. The order
// matters: the checks on recording assume that --replay was given and that the options of the
// plain simulator are already ruled out.
std::string ReplayUsageProblem(CLI::App const& app, ReplayArguments const& arguments,
                               Testing::SimulatorOptions const& simulator)
{
    if (arguments.file.empty()) {
        // Without a file any replay option is refused, even one that repeats its default, so that
        // a forgotten --replay does not quietly start the plain simulator.
        for (char const* name : ReplayOnly)
            if (Given(app, name))
                return std::string(name) +
                       " is an option of --replay: give the conversation or capture to serve "
                       "with --replay FILE";
        return {};
    }
    if (Given(app, "--learn"))
        return "--learn and --replay do not go together: --learn writes a state file and exits; "
               "learn first, then replay in a second run";
    for (char const* name : SimulatorOnly)
        if (Given(app, name))
            return std::string(name) +
                   " does not apply to --replay: the conversation gives every answer and event "
                   "(leave it out, or run the plain simulator)";
    if (arguments.unmatchedGiven && arguments.unmatchedSilent)
        return "--unmatched and --unmatched-silent do not go together: give the reply, or none";
    // Recording and forwarding need each other, so either one alone is refused. Past these checks,
    // a run that records has a server to ask and a run that does not record has neither --forward
    // nor --save.
    bool const recording = arguments.record != "none";
    if (recording && arguments.forward.empty())
        return "--record " + arguments.record +
               " needs --forward ADDRESS[:PORT], the server that answers what is recorded";
    if (!recording && !arguments.forward.empty())
        return "--forward needs --record missing or --record all: without them nothing is "
               "forwarded";
    if (!recording && !arguments.save.empty())
        return "--save needs --record missing or --record all: without them nothing is recorded";
    // Without --save the target is the replayed file itself, and that would put conversation text
    // in place of the capture. A file that cannot be read does not count as a capture here;
    // ReadRecording refuses it later.
    if (recording && arguments.save.empty() && IsCaptureFile(arguments.file))
        return "--record with a capture needs --save FILE: a capture is never written over";
    if (recording && !arguments.forward.empty()) {
        // Forwarding to itself, each unmatched request would come back as another.
        std::string problem;
        // A scratch set of options, used only for the comparison. When the text does not parse,
        // the problem is dropped here, since ToReplayOptions parses it again and reports it.
        ReplayOptions forward;
        if (ParseForward(arguments.forward, forward, problem) &&
            forward.forwardAddress == simulator.address && forward.forwardPort == simulator.port)
            return "--forward " + arguments.forward +
                   " is the replay's own address and port: give the server's, or serve the "
                   "replay elsewhere with --address or --port";
    }
    return {};
}

// Turns the words of the command line into the replay's options. On nullopt the problem holds the
// message. It does not check which options go together; ReplayUsageProblem does that.
std::optional<ReplayOptions> ToReplayOptions(ReplayArguments const& arguments, std::string& problem)
{
    ReplayOptions options;
    options.match = arguments.match == "any-key-order" ? ReplayOptions::Match::AnyKeyOrder
                                                       : ReplayOptions::Match::Line;
    options.order = arguments.order == "recorded" ? ReplayOptions::Order::Recorded
                                                  : ReplayOptions::Order::FirstUnused;
    // The scale multiplies the recorded times: recorded is 1, none is 0, and x2 takes twice as
    // long.
    if (arguments.timing == "recorded")
        options.timeScale = 1;
    else if (arguments.timing == "none")
        options.timeScale = 0;
    else if (auto const factor = TimeFactor(arguments.timing))
        options.timeScale = *factor;
    else {
        // The parser's own check refuses such a text already, so this is for arguments filled in
        // some other way.
        problem = "--timing " + arguments.timing + " is not recorded, none or xF";
        return std::nullopt;
    }
    // Three cases: no reply at all, the given text with its escapes resolved, or, with neither
    // option, the default reply that ReplayOptions starts with.
    if (arguments.unmatchedSilent)
        options.unmatchedReply.reset();
    else if (arguments.unmatchedGiven)
        options.unmatchedReply = Unescaped(arguments.unmatched);
    options.events = arguments.events == "on-demand" ? ReplayOptions::Events::OnDemand
                                                     : ReplayOptions::Events::AtRecordedOffsets;
    options.record = arguments.record == "missing" ? ReplayOptions::Record::Missing
                     : arguments.record == "all"   ? ReplayOptions::Record::All
                                                   : ReplayOptions::Record::None;
    // Fills in the forward address and port, or sets the problem. An empty text leaves both at
    // their defaults.
    if (!arguments.forward.empty() && !ParseForward(arguments.forward, options, problem))
        return std::nullopt;
    return options;
}

int RunReplay(ReplayArguments const& arguments, ReplayOptions const& options,
              Testing::SimulatorOptions const& simulator, bool quiet, bool json,
              sigset_t const& stopSignals)
{
    bool const records = options.record != ReplayOptions::Record::None;
    // Refused before anything is bound, so that a test never runs against half a conversation.
    Recording recording;
    try {
        recording = ReadRecording(arguments.file, options.record == ReplayOptions::Record::Missing);
    } catch (std::exception const& error) {
        std::fprintf(stderr, "orva-ipc-sim: %s\n", error.what());
        return 1;
    }
    std::string const target = arguments.save.empty() ? arguments.file : arguments.save;
    GivenRecording given;
    given.entries = recording.conversation.entries.size();
    for (auto const& entry : recording.conversation.entries)
        given.events += entry.kind == Testing::ConversationEntry::Kind::Event ? 1 : 0;
    given.capture = recording.capture;
    given.text = std::move(recording.text);
    ReplayConsoleEvents events(recording.conversation);

    std::unique_ptr<Testing::Replay> replay;
    try {
        replay = std::make_unique<Testing::Replay>(std::move(recording.conversation), options,
                                                   simulator);
    } catch (std::exception const& error) {
        std::fprintf(stderr, "orva-ipc-sim: %s\n", error.what());
        return 1;
    }
    // A request with no match is named when it comes, not only in the report at the end.
    auto const namesDifferences = [&replay](LineWriter& errors) {
        replay->SetDifferenceSink([&errors](Testing::ReplayDifference const& difference) {
            errors.Write("orva-ipc-sim: " + difference.text);
        });
    };
    ServeEnd const served = Serve(
        *replay, quiet, json, stopSignals,
        [&](LineWriter& out, LineWriter& errors) {
            return ReplayCommands(*replay, events, options.events, json, out, errors);
        },
        namesDifferences, [&replay] { replay->Stop(); });
    if (served == ServeEnd::NotStarted)
        return 1;
    // A cut transcript still leaves the report and the recording whole: both are given.
    bool const matched = Report(*replay, arguments.file);
    bool const saved = !records || SaveRecorded(*replay, options, given, target);
    return served == ServeEnd::Whole && saved && (matched || !arguments.expect) ? 0 : 1;
}

}  // namespace Orva::Ipc::Sim
