// listen: prints and answers events until Ctrl-C, SIGTERM or --count of them.
#include <atomic>
#include <climits>
#include <iostream>
#include <memory>
#include <string>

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

void PrintEvent(Options const& options, IpcEventData const& event, char const* answer)
{
    std::string text;
    if (options.json) {
        auto args = nlohmann::ordered_json::array();
        for (auto const& arg : event.args)
            args.push_back(nlohmann::ordered_json(Testing::BytesToJson(arg)));
        text = nlohmann::ordered_json{{"event", Testing::BytesToJson(event.name)},
                                      {"args", args},
                                      {"version", VersionText(event.version)},
                                      {"answer", answer}}
                   .dump();
    } else {
        text = "[" + VersionText(event.version) + "] " + Testing::Escaped(event.name);
        for (auto const& arg : event.args)
            text += ' ' + Testing::Escaped(arg);
    }
    std::cout << text << std::endl;
}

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
    std::atomic<bool> outputFailed{false};
    char const* const answer = args.unhandled ? "UNHANDLED" : "OK";
    // Runs on the client's listener thread, one event at a time. Whatever it cannot print, the
    // event is still answered.
    auto onEvent = [&](IpcEventData& event) {
        event.handled = !args.unhandled;
        try {
            PrintEvent(options, event, answer);
        } catch (std::exception const& error) {
            std::cerr << "orva-ipc: event not shown: " << error.what() << std::endl;
        }
        // Events that nobody can see any more would be answered for nothing: stop, and let the
        // exit status say that output was lost.
        if (!std::cout && !outputFailed.exchange(true))
            ::kill(::getpid(), SIGUSR1);
        if (args.count > 0 && ++received == args.count)
            ::kill(::getpid(), SIGUSR1);
    };
    // Subscribed before the register: an event sent right after it finds the handler.
    Session session(options, DefaultListenId, [&](IpcClient& client) {
        client += EventHandler{onEvent, args.name};
    });
    std::cerr << "orva-ipc: listening as client " << session.ClientId() << " on "
              << options.server.address << ":" << Protocol::EventPort(session.ClientId()) << " for "
              << (args.name.empty() ? std::string("every event")
                                    : "'" + Testing::Escaped(args.name) + "'")
              << "; Ctrl-C stops" << std::endl;

    int signal = 0;
    sigwait(&stopSignals, &signal);
    return outputFailed ? ExitFailed : ExitSuccess;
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
