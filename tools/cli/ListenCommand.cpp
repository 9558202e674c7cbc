// listen: prints and answers events until Ctrl-C, SIGTERM or --count of them.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <IpcEvent.h>

#include "ByteText.h"
#include "Cli.h"
#include "Session.h"

namespace Orva::Ipc::Cli {

namespace {

struct ListenArguments
{
    std::string name;
    int count = 0;
    bool unhandled = false;
};

std::string VersionText(std::uint16_t version)
{
    return std::to_string(version >> 8) + "." + std::to_string(version & 0xff);
}

std::string EventText(Options const& options, IpcEventData const& event, char const* answer)
{
    if (options.json) {
        auto args = nlohmann::ordered_json::array();
        for (auto const& arg : event.args)
            args.push_back(nlohmann::ordered_json(Testing::BytesToJson(arg)));
        return nlohmann::ordered_json{{"event", Testing::BytesToJson(event.name)},
                                      {"args", args},
                                      {"version", VersionText(event.version)},
                                      {"answer", answer}}
            .dump();
    }
    std::string text = "[" + VersionText(event.version) + "] " + Testing::Escaped(event.name);
    for (auto const& arg : event.args)
        text += ' ' + Testing::Escaped(arg);
    return text;
}

// Standard output for the handler's lines. A reader that stops reading must not hold the handler,
// and with it the client's Stop, for ever: each write waits for room together with a descriptor
// that Stop makes readable, and takes at most PIPE_BUF, which a pipe with room takes whole.
class EventOutput
{
public:
    enum class End
    {
        Written,
        Failed,   // the descriptor refused it (a full disk, a closed reader)
        Stopped,  // the stop came while the reader was not reading
    };

    EventOutput()
    {
        if (::pipe2(wake, O_CLOEXEC) != 0)
            wake[0] = wake[1] = -1;
    }
    ~EventOutput()
    {
        for (int const fd : wake)
            if (fd >= 0)
                ::close(fd);
    }
    EventOutput(EventOutput const&) = delete;
    EventOutput& operator=(EventOutput const&) = delete;

    // The listener's thread, one line at a time.
    End Write(std::string const& line)
    {
        std::size_t done = 0;
        while (done < line.size()) {
            pollfd fds[2] = {{STDOUT_FILENO, POLLOUT, 0}, {wake[0], POLLIN, 0}};
            if (::poll(fds, wake[0] >= 0 ? 2 : 1, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return End::Failed;
            }
            if (fds[1].revents != 0)
                return End::Stopped;
            std::size_t const chunk = std::min<std::size_t>(line.size() - done, PIPE_BUF);
            ssize_t const written = ::write(STDOUT_FILENO, line.data() + done, chunk);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return End::Failed;
            done += static_cast<std::size_t>(written);
        }
        return End::Written;
    }

    // Any thread: a write waiting for room, and every later one, gives up.
    void Stop()
    {
        char const byte = 0;
        if (wake[1] >= 0 && ::write(wake[1], &byte, 1) < 0) {
            // The pipe holds a byte already, or is gone: either way the writes give up.
        }
    }

private:
    int wake[2] = {-1, -1};
};

int Listen(Options const& options, ListenArguments const& args)
{
    // Blocked before the client starts its threads, which inherit the mask: the signals then wait
    // for sigwait below instead of interrupting a thread of the library.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    sigaddset(&stopSignals, SIGUSR1);  // from the handler, once --count events have arrived
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Before the session: its destruction stops the client, and a handler may run until then.
    std::atomic<int> received{0};
    std::atomic<EventOutput::End> outputEnd{EventOutput::End::Written};
    EventOutput output;
    char const* const answer = args.unhandled ? "UNHANDLED" : "OK";
    // Runs on the client's listener thread, one event at a time. Whatever it cannot print, the
    // event is still answered.
    auto onEvent = [&](IpcEventData& event) {
        event.handled = !args.unhandled;
        auto end = EventOutput::End::Written;
        try {
            end = output.Write(EventText(options, event, answer) + '\n');
        } catch (std::exception const& error) {
            std::cerr << "orva-ipc: event not shown: " << error.what() << std::endl;
        }
        // Events that nobody can see any more would be answered for nothing: stop, and let the
        // exit status say that output was lost.
        auto expected = EventOutput::End::Written;
        if (end != EventOutput::End::Written && outputEnd.compare_exchange_strong(expected, end))
            ::kill(::getpid(), SIGUSR1);
        if (args.count > 0 && ++received == args.count)
            ::kill(::getpid(), SIGUSR1);
    };
    // Subscribed before the register: an event sent right after it finds the handler.
    std::optional<Session> session;
    session.emplace(options, DefaultListenId, [&](IpcClient& client) {
        client += EventHandler{onEvent, args.name};
    });
    std::cerr << "orva-ipc: listening as client " << session->ClientId() << " on "
              << options.server.address << ":" << Protocol::EventPort(session->ClientId())
              << " for "
              << (args.name.empty() ? std::string("every event")
                                    : "'" + Testing::Escaped(args.name) + "'")
              << "; Ctrl-C stops" << std::endl;

    int signal = 0;
    sigwait(&stopSignals, &signal);
    // A handler held by a reader that stopped reading lets go, so that the client can stop.
    output.Stop();
    session.reset();
    switch (outputEnd.load()) {
    case EventOutput::End::Written: return ExitSuccess;
    case EventOutput::End::Failed: std::cerr << "orva-ipc: writing the output failed\n"; break;
    case EventOutput::End::Stopped:
        std::cerr << "orva-ipc: an event was not shown whole: standard output was not read\n";
        break;
    }
    return ExitFailed;
}

}  // namespace

void RegisterListen(Registry const& registry)
{
    auto args = std::make_shared<ListenArguments>();
    auto* listen =
        registry.Add("listen", "Print and answer events until Ctrl-C",
                     [&options = registry.options, args] { return Listen(options, *args); });
    listen->add_option("NAME", args->name, "Only events of this name (default: every event)");
    listen->add_option("--count", args->count, "Stop after this many events")
        ->check(CLI::Range(1, INT_MAX));
    listen->add_flag("--unhandled", args->unhandled, "Answer UNHANDLED instead of OK");
}

}  // namespace Orva::Ipc::Cli
