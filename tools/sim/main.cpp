// orva-ipc-sim: a simulator of the device's IPC server for development and tests on loopback.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "testing/Simulator.h"

namespace {

using Orva::Ipc::Testing::Simulator;
using Orva::Ipc::Testing::SimulatorOptions;
using Orva::Ipc::Testing::TranscriptLine;

std::mutex outputMutex;

// Every line goes out whole and at once, so that a script reading the output sees it at once.
void Print(std::string const& line)
{
    std::lock_guard lock(outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string Escaped(std::string const& bytes)
{
    std::string text;
    for (unsigned char c : bytes) {
        switch (c) {
        case '\r': text += "\\r"; break;
        case '\n': text += "\\n"; break;
        case '\t': text += "\\t"; break;
        case '\\': text += "\\\\"; break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                text += static_cast<char>(c);
            } else {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                text += hex;
            }
        }
    }
    return text;
}

// Undoes Escaped for the --reply-bytes text, so that CR LF can be given on a command line.
std::string Unescaped(std::string const& text)
{
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            bytes += text[i];
            continue;
        }
        char const next = text[++i];
        bool const hex = next == 'x' && i + 2 < text.size() &&
                         std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                         std::isxdigit(static_cast<unsigned char>(text[i + 2]));
        if (hex) {
            bytes += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
            continue;
        }
        switch (next) {
        case 'r': bytes += '\r'; break;
        case 'n': bytes += '\n'; break;
        case 't': bytes += '\t'; break;
        case '0': bytes += '\0'; break;
        default: bytes += next;  // "\\" and any other escaped byte stand for themselves
        }
    }
    return bytes;
}

char const* KindName(TranscriptLine::Kind kind)
{
    switch (kind) {
    case TranscriptLine::Kind::Request: return "request";
    case TranscriptLine::Kind::Reply: return "reply";
    case TranscriptLine::Kind::Event: return "event";
    case TranscriptLine::Kind::Answer: return "answer";
    case TranscriptLine::Kind::NoAnswer: return "no-answer";
    case TranscriptLine::Kind::Fault: return "fault";
    case TranscriptLine::Kind::Note: return "note";
    }
    return "note";
}

char const* Direction(TranscriptLine::Kind kind)
{
    switch (kind) {
    case TranscriptLine::Kind::Request:
    case TranscriptLine::Kind::Answer: return "<-";
    case TranscriptLine::Kind::Reply:
    case TranscriptLine::Kind::Event: return "->";
    default: return "--";
    }
}

std::string ClientText(int clientId)
{
    return clientId < 0 ? "[-]" : "[" + std::to_string(clientId) + "]";
}

std::string JsonLine(nlohmann::json const& object)
{
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void PrintTranscript(TranscriptLine const& line, bool json)
{
    if (json) {
        nlohmann::json object;
        object["t"] = line.time.count();
        object["kind"] = KindName(line.kind);
        object["client"] = line.clientId < 0 ? nlohmann::json() : nlohmann::json(line.clientId);
        object["peer"] = line.peer;
        object["data"] = line.data;
        Print(JsonLine(object));
        return;
    }
    std::ostringstream text;
    text << Direction(line.kind) << ' ' << KindName(line.kind) << ' ' << ClientText(line.clientId);
    if (!line.peer.empty())
        text << ' ' << line.peer;
    text << ' ' << Escaped(line.data);
    Print(text.str());
}

void PrintClients(Simulator const& simulator, bool json)
{
    auto const clients = simulator.Clients();
    for (auto const& client : clients) {
        if (json) {
            Print(JsonLine({{"kind", "client"},
                            {"client", client.clientId},
                            {"events", client.eventPeer},
                            {"requests", client.requestPeer}}));
        } else {
            Print("client " + std::to_string(client.clientId) + " events " + client.eventPeer +
                  " requests " + client.requestPeer);
        }
    }
    if (clients.empty() && !json)
        Print("no clients registered");
}

// The standard-input commands. Runs on its own thread until end of input or `stop` is written.
void ReadCommands(Simulator& simulator, bool json, int stopFd)
{
    std::string pendingText;
    char chunk[4096];
    while (true) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        ssize_t const got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;  // end of input: the server goes on until a signal
        pendingText.append(chunk, static_cast<std::size_t>(got));
        if (pendingText.size() > 65536)
            pendingText.clear();  // a line that long is no command
        std::size_t newline;
        while ((newline = pendingText.find('\n')) != std::string::npos) {
            std::string const line = pendingText.substr(0, newline);
            pendingText.erase(0, newline + 1);
            std::istringstream words(line);
            std::vector<std::string> parts;
            for (std::string word; words >> word;)
                parts.push_back(word);
            if (parts.empty())
                continue;
            if (parts[0] == "quit") {
                ::kill(::getpid(), SIGTERM);
                return;
            }
            if (parts[0] == "clients") {
                PrintClients(simulator, json);
                continue;
            }
            if (parts[0] == "event") {
                std::size_t first = 1;
                std::optional<int> to;
                if (parts.size() > 1 && parts[1] == "--to") {
                    // A whole number, all of the word: "--to 7x" is a typing error, not client 7.
                    std::size_t used = 0;
                    try {
                        if (parts.size() > 2)
                            to = std::stoi(parts[2], &used);
                    } catch (std::exception const&) {
                    }
                    if (!to || used != parts[2].size()) {
                        std::fprintf(stderr, "orva-ipc-sim: --to needs a client id\n");
                        continue;
                    }
                    first = 3;
                }
                if (parts.size() <= first) {
                    std::fprintf(stderr, "orva-ipc-sim: usage: event [--to ID] NAME [ARGS...]\n");
                    continue;
                }
                std::string event = parts[first];
                for (std::size_t i = first + 1; i < parts.size(); ++i)
                    event += ":" + parts[i];
                simulator.PostEvent(event, to);
                continue;
            }
            std::fprintf(stderr,
                         "orva-ipc-sim: unknown command '%s' (event [--to ID] NAME [ARGS...], "
                         "clients, quit)\n",
                         parts[0].c_str());
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"orva-ipc-sim: a simulator of the device's IPC server on loopback.\n"
                 "Answers every request of the library, keeps a value store, sends events and "
                 "prints a transcript of every datagram. Standard input takes the commands\n"
                 "  event [--to ID] NAME [ARGS...]   send an event to one or every client\n"
                 "  clients                          list the registered clients\n"
                 "  quit                             stop (as SIGINT or SIGTERM do)\n",
                 "orva-ipc-sim"};
    app.footer(
        "Once listening it prints 'orva-ipc-sim: listening on ADDRESS:PORT'. Each transcript line\n"
        "is DIRECTION KIND [CLIENT] PEER DATA, e.g. '<- request [3] 127.0.0.1:40000 "
        "orva:ipc:1.0:get:Dhcp';\nkinds: request, reply, event, answer, no-answer, fault, note.\n"
        "Exit status: 0 after SIGINT, SIGTERM or quit (state written), 1 when the port is taken "
        "or\n"
        "the state file is refused, 2 for a usage error.");
    SimulatorOptions options;
    bool quiet = false;
    bool json = false;
    std::vector<std::string> valueTexts;
    unsigned eventTimeout = 2000;
    unsigned emitAfter = 100;
    unsigned delay = 0;
    unsigned late = 0;
    std::string replyBytes;
    app.add_option("--address", options.address, "Address to listen on (127.0.0.0/8 only)")
        ->capture_default_str();
    app.add_option("--port", options.port, "Port to listen on (0: any free port)")
        ->capture_default_str();
    app.add_option("--state", options.stateFile,
                   "JSON file that keeps the value store; loaded at start, written after each set");
    app.add_option("--value", valueTexts, "KEY=VALUE added to the store at start (repeatable)")
        ->allow_extra_args(false);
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
        ->add_option("--fault-share", options.faults.share,
                     "Share of the replies that get the fault, 0 to 1")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 1.0));
    faults->add_option("--faults", options.faults.limit, "Fault at most N replies (0: no limit)")
        ->capture_default_str();
    faults->add_option("--fault-on", options.faults.onlyCommand,
                       "Fault only the replies to this command word (e.g. get)");
    faults->add_option("--seed", options.faults.seed, "Seed of the fault draws")
        ->capture_default_str();

    try {
        app.parse(argc, argv);
    } catch (CLI::ParseError const& error) {
        int const code = app.exit(error);
        return code == 0 ? 0 : 2;
    }
    {
        // Refused before anything is bound: the simulator never listens beyond loopback.
        in_addr parsed{};
        if (::inet_pton(AF_INET, options.address.c_str(), &parsed) != 1 ||
            (ntohl(parsed.s_addr) >> 24) != 127) {
            std::fprintf(stderr, "orva-ipc-sim: --address %s is not in 127.0.0.0/8\n",
                         options.address.c_str());
            return 2;
        }
    }
    for (auto const& text : valueTexts) {
        auto const equals = text.find('=');
        if (equals == std::string::npos || equals == 0) {
            std::fprintf(stderr, "orva-ipc-sim: --value needs KEY=VALUE, not '%s'\n", text.c_str());
            return 2;
        }
        options.values[text.substr(0, equals)] = text.substr(equals + 1);
    }
    options.eventTimeout = std::chrono::milliseconds(eventTimeout);
    options.emitAfter = std::chrono::milliseconds(emitAfter);
    options.delay = std::chrono::milliseconds(delay);
    options.faults.late = std::chrono::milliseconds(late);
    if (!app.get_option_group("Faults")->get_option("--reply-bytes")->empty())
        options.faults.replyBytes = Unescaped(replyBytes);

    // Signals are taken by sigwait on this thread only, so they are blocked before any thread
    // starts and every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<Simulator> simulator;
    try {
        simulator = std::make_unique<Simulator>(options);
        if (!quiet)
            simulator->SetTranscript(
                [json](TranscriptLine const& line) { PrintTranscript(line, json); });
        simulator->Start();
    } catch (std::exception const& error) {
        std::fprintf(stderr, "orva-ipc-sim: %s\n", error.what());
        return 1;
    }
    Print("orva-ipc-sim: listening on " + simulator->Address() + ":" +
          std::to_string(simulator->Port()));

    int stopPipe[2];
    if (::pipe(stopPipe) != 0) {
        std::perror("orva-ipc-sim: pipe");
        return 1;
    }
    std::thread commands([&] { ReadCommands(*simulator, json, stopPipe[0]); });

    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    (void)!::write(stopPipe[1], "x", 1);
    commands.join();
    simulator->Stop();
    ::close(stopPipe[0]);
    ::close(stopPipe[1]);
    return 0;
}
