// orva-ipc-monitor: the program behind `orva-ipc monitor`, in a package of its own because it alone
// links the capture library. Not a command of its own for users: orva-ipc reads the command line
// and runs it with the options as arguments (MonitorOptions.h), and orva-ipc-sim runs it with
// --conversation-of FILE for the conversation of a capture, written to standard output.
// Exit status: as the monitor's (MonitorRun.h); 2 arguments it cannot read.
#include <cstdio>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>

#include <CLI/CLI.hpp>

#include <IpcClientOptions.h>
#include <testing/Conversation.h>

#include "ConversationFromCapture.h"
#include "MonitorOptions.h"
#include "MonitorRun.h"
#include "PacketCapture.h"

namespace {

using namespace Orva::Ipc::Monitor;

// The capture's conversation, every client's, for a replay; on a capture that gives no whole
// conversation, the reader's message alone, naming the file and the frame.
int WriteConversationOf(std::string const& path)
{
    try {
        std::string const text =
            Orva::Ipc::Testing::ConversationText(ConversationFromCapture(path, std::nullopt));
        std::fwrite(text.data(), 1, text.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    } catch (std::exception const& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}

int Run(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--conversation-of")
        return WriteConversationOf(argv[2]);

    Options options;
    std::string server;
    CLI::App app{"The monitor behind `orva-ipc monitor`: run that instead", "orva-ipc-monitor"};
    app.add_option("--server", server, "The server's ADDRESS:PORT")->required();
    AddOptions(app, options);
    try {
        app.parse(argc, argv);
        auto const address = Orva::Ipc::ParseServerAddress(server);
        in_addr parsed{};
        if (::inet_pton(AF_INET, address.address.c_str(), &parsed) != 1)
            throw CLI::ValidationError("--server", "not an IPv4 address: " + address.address);
        options.server = Endpoint{ntohl(parsed.s_addr), address.port};
    } catch (CLI::ParseError const& error) {
        return app.exit(error) == 0 ? 0 : 2;
    } catch (std::invalid_argument const& error) {
        std::cerr << "orva-ipc-monitor: --server: " << error.what() << '\n';
        return 2;
    }
    return Orva::Ipc::Monitor::Run(options);
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return Run(argc, argv);
    } catch (...) {
        // Only the writing of a message can still throw here (out of memory).
        return 1;
    }
}
