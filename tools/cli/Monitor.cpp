// `orva-ipc monitor`: its options and help here, the monitor itself in orva-ipc-monitor, a program
// of its own (MonitorMain.cpp), so that orva-ipc does without the capture library.
#include "Monitor.h"

#include <cstdio>
#include <memory>

#include <arpa/inet.h>

#include "MonitorOptions.h"
#include "MonitorProgram.h"

namespace Orva::Ipc::Monitor {

// Works in three steps: this call declares the subcommand, the parse runs the callback, which only
// stores `action`, and the caller runs that later. `app`, `action` and `server` are held by
// reference, so the first two must live through the parse and `server` until the action has run.
void AddCommand(CLI::App& app, std::function<int()>& action, IpcServerAddress const& server)
{
    // Shared by the callback and the action, since both run after this function has returned.
    auto options = std::make_shared<Options>();
    auto* monitor = app.add_subcommand(
        "monitor", "Watch the protocol's datagrams on loopback (needs CAP_NET_RAW), or read a "
                   "capture file; sends nothing");
    AddOptions(*monitor, *options);
    monitor->footer(
        "Requests are the datagrams to the server's address and port (the global --server, else\n"
        "ORVA_IPC_SERVER, else 127.0.0.1:1901), replies those from it.\n"
        "Lines: TIME DIRECTION KIND [CLIENT] PEER DATA, then (MS) when paired and !FLAGS;\n"
        "kinds request, reply, event, answer, no-reply, no-answer. Flags:\n"
        "  late          answered after --wait: the client had given up\n"
        "  other-port    a reply not from the server's address and port: the client ignores it\n"
        "  unrequested   a reply or answer with nothing open that it could answer\n"
        "  no-prefix     a request without orva:ipc:1.0:\n"
        "  not-an-event  refused by the event grammar: the client answers ERROR\n"
        "  empty         an empty datagram to an event port: the client answers nothing\n"
        "  cut           the capture holds only part of the datagram\n"
        "  bad-time      a time stamp before 1970 or after 9999: no time, no duration\n"
        "  out-of-order  stamped before what it answers: no duration\n"
        "  forgotten     given up unanswered: more exchanges were open than the monitor holds\n"
        "A register closes the open events to the port it names (no-answer): the listener there\n"
        "is a new one. docs/PROTOCOL.md gives every pairing rule.\n"
        "--conversation writes a live recording line by line, so that it is whole however the\n"
        "monitor stops; from --read, it appears only once the capture was read to its end.\n"
        "docs/CONVERSATIONS.md describes the file.\n"
        "The monitor is the program orva-ipc-monitor, in the package of that name.\n"
        "Exit status: 0 stopped by a signal, --count or the end of the file; 1 the capture "
        "failed,\n"
        "was refused, or missed, cut or mistimed datagrams, or the conversation lacks an exchange\n"
        "or event.");
    monitor->callback([&app, &action, options, &server] {
        // The lookup does not throw, so a program without a --json of its own works too. The flag
        // is only ever switched on here, so the subcommand's own --json is not undone.
        if (auto const* json = app.get_option_no_throw("--json"); json != nullptr && json->count())
            options->json = true;
        action = [options, &server] {
            // Settled only once the whole command line and the environment are read.
            in_addr parsed{};
            if (::inet_pton(AF_INET, server.address.c_str(), &parsed) == 1)
                options->server = Endpoint{ntohl(parsed.s_addr), server.port};
            // Tested before the monitor starts, because writing the conversation would destroy the
            // capture it is to be read from. The status 2 keeps this apart from the 0 and 1 that
            // the help describes.
            if (OverwritesInput(*options)) {
                std::fprintf(stderr,
                             "orva-ipc: monitor: --conversation %s would replace the "
                             "capture it records; choose another file\n",
                             options->conversationPath.c_str());
                return 2;
            }
            // The monitor is another program and sees nothing of these objects, so the settled
            // options are turned back into command line arguments. An option missing from
            // Arguments would not reach it.
            return Tools::ExecMonitor(Arguments(*options));
        };
    });
}

}  // namespace Orva::Ipc::Monitor
