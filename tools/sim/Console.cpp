// The simulator's standard-input commands.
#include "Console.h"

#include <cerrno>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "Transcript.h"

namespace Orva::Ipc::Sim {

namespace {

// A command line longer than this is no command; it is thrown away whole rather than kept growing.
constexpr std::size_t MaxCommandBytes = 65536;

void RunSimulatorCommand(Testing::Simulator& simulator, bool json,
                         std::vector<std::string> const& parts, LineWriter& out, LineWriter& errors)
{
    if (parts[0] == "clients") {
        out.Write(ClientsText(simulator.Clients(), json));
        return;
    }
    if (parts[0] != "event") {
        errors.Write("orva-ipc-sim: unknown command '" + parts[0] +
                     "' (event [--to ID] NAME [ARGS...], clients, quit)");
        return;
    }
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
            errors.Write("orva-ipc-sim: --to needs a client id");
            return;
        }
        first = 3;
    }
    if (parts.size() <= first) {
        errors.Write("orva-ipc-sim: usage: event [--to ID] NAME [ARGS...]");
        return;
    }
    std::string event = parts[first];
    for (std::size_t i = first + 1; i < parts.size(); ++i)
        event += ":" + parts[i];
    simulator.PostEvent(event, to);
}

void ReadCommands(ConsoleCommand const& run, int stopFd, LineWriter& errors)
{
    std::string pendingText;
    // Set while the rest of an over-long line is read and thrown away, up to its line end: no
    // part of such a line is ever taken for a command.
    bool discarding = false;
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
        std::string_view text(chunk, static_cast<std::size_t>(got));
        while (!text.empty()) {
            auto const newline = text.find('\n');
            auto const piece = text.substr(0, newline);
            text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
            if (!discarding)
                pendingText.append(piece);
            if (pendingText.size() > MaxCommandBytes) {
                pendingText.clear();
                if (!discarding)
                    errors.Write("orva-ipc-sim: a command line longer than " +
                                 std::to_string(MaxCommandBytes) + " bytes was thrown away");
                discarding = true;
            }
            if (newline == std::string_view::npos)
                break;
            if (!discarding) {
                std::istringstream words(pendingText);
                std::vector<std::string> parts;
                for (std::string word; words >> word;)
                    parts.push_back(word);
                if (!parts.empty() && parts[0] == "quit")
                    ::kill(::getpid(), SIGTERM);
                else if (!parts.empty())
                    run(parts);
            }
            pendingText.clear();
            discarding = false;
        }
    }
}

}  // namespace

ConsoleCommand SimulatorCommands(Testing::Simulator& simulator, bool json, LineWriter& out,
                                 LineWriter& errors)
{
    return [&simulator, json, &out, &errors](std::vector<std::string> const& words) {
        RunSimulatorCommand(simulator, json, words, out, errors);
    };
}

void ServeConsole(ConsoleCommand const& run, sigset_t const& stopSignals, LineWriter& errors,
                  std::function<void()> const& stopping)
{
    int stopPipe[2];
    if (::pipe(stopPipe) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    std::thread commands([&] { ReadCommands(run, stopPipe[0], errors); });
    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    // A command that waits (a replay's event next) ends once the server stops.
    if (stopping)
        stopping();
    (void)!::write(stopPipe[1], "x", 1);
    commands.join();
    ::close(stopPipe[0]);
    ::close(stopPipe[1]);
}

}  // namespace Orva::Ipc::Sim
