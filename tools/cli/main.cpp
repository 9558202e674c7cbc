// orva-ipc: the command-line client of the device's IPC server, one subcommand per operation of
// the library's public client. Exit status: 0 success, 1 the operation failed, 2 usage error.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "Cli.h"
#include "CliManPage.h"
#include "Help.h"
#include "Records.h"
#include "Session.h"

namespace {

using namespace Orva::Ipc::Cli;

int Run(int argc, char** argv)
{
    Options options;
    std::function<int()> action;

    std::string serverText;
    CLI::App app{"Command-line client of the device's IPC server (requests to " +
                     options.ServerText() + " unless --server or ORVA_IPC_SERVER names another)",
                 "orva-ipc"};
    app.formatter(std::make_shared<HelpFormatter>());
    app.require_subcommand(1);
    app.fallthrough();
    app.set_version_flag("--version",
                         std::string("orva-ipc ") + ORVA_IPC_PROJECT_VERSION + ", protocol " +
                             std::string(Orva::Ipc::Protocol::Version),
                         "Show the program's version and the protocol's, and exit");
    app.add_option("--client-id", options.clientId,
                   "Client identifier; events arrive on port 1900 + ID (default: 99 for listen, "
                   "else the first free id from 100)");
    app.add_option("--server", serverText,
                   "Server as ADDRESS[:PORT] in 127.0.0.0/8 (default: ORVA_IPC_SERVER, else " +
                       options.ServerText() + "); the client listens on the same address")
        ->check(
            [](std::string const& text) {
                try {
                    Orva::Ipc::ParseServerAddress(text);
                    return std::string();
                } catch (std::invalid_argument const& error) {
                    return std::string(error.what());
                }
            },
            "ADDRESS[:PORT]");
    app.add_flag("-v,--verbose", options.verbose, "Show the library's records, traces included");
    app.add_flag("--json", options.json, "Print results as JSON");
    app.add_option("--timeout", options.timeoutMs, "Reply wait in milliseconds")
        ->capture_default_str()
        ->check(CLI::Range(1, 24 * 3600 * 1000));
    app.add_flag("--wait-for-server", options.waitForServer,
                 "Wait the reply wait for a server that is not listening (yet), instead of "
                 "failing at once");
    app.footer("Exit status: 0 success, 1 the operation failed, 2 usage error.");

    Registry const registry{app, options, action};
    for (auto const* entry = CommandTable; *entry != nullptr; ++entry)
        (*entry)(registry);
    if (Orva::Ipc::Tools::AsksForManPage(argc, argv)) {
        std::cout << Orva::Ipc::Tools::ManPageText(app, CliManPage());
        return ExitSuccess;
    }

    try {
        app.parse(argc, argv);
        // Checked on the number CLI11 parsed, so that "0x1" cannot pass as 0 and then be used
        // as 1, the id whose event port is the server's own.
        if (options.clientId)
            if (auto const problem = ClientIdProblem(*options.clientId); !problem.empty())
                throw CLI::ValidationError("--client-id", problem);
    } catch (CLI::ParseError const& error) {
        // A mistyped command is left over as an argument; say so rather than that one is missing.
        if (app.get_subcommands().empty() && !app.remaining().empty() &&
            dynamic_cast<CLI::RequiredError const*>(&error) != nullptr) {
            std::cerr << "orva-ipc: unknown command '" << app.remaining().front()
                      << "'\nRun with --help for more information.\n";
            return ExitUsage;
        }
        if (error.get_exit_code() != 0) {
            auto const hint = HintFor(app, std::vector<std::string>(argv + 1, argv + argc),
                                      serverText.empty()
                                          ? std::string(Orva::Ipc::Protocol::ServerAddress)
                                          : Orva::Ipc::ParseServerAddress(serverText).address);
            if (hint.replaces) {
                std::cerr << "orva-ipc: " << hint.text
                          << "\nRun with --help for more information.\n";
                return ExitUsage;
            }
            if (!hint.text.empty()) {
                app.exit(error);
                std::cerr << "orva-ipc: " << hint.text << '\n';
                return ExitUsage;
            }
        }
        int const code = app.exit(error);
        return code == 0 ? ExitSuccess : ExitUsage;
    }

    // The environment is the library's own test setting; read here as the library would read
    // it, so that --verbose can say where the client went and a bad value is a usage error.
    if (!serverText.empty()) {
        options.server = Orva::Ipc::ParseServerAddress(serverText);
        options.serverFrom = "--server";
    } else if (char const* environment = ::secure_getenv(Orva::Ipc::ServerEnvironmentVariable);
               environment != nullptr && *environment != '\0') {
        try {
            options.server = Orva::Ipc::ParseServerAddress(environment);
            options.serverFrom = Orva::Ipc::ServerEnvironmentVariable;
        } catch (std::invalid_argument const& error) {
            std::cerr << "orva-ipc: " << Orva::Ipc::ServerEnvironmentVariable << ": "
                      << error.what() << '\n';
            return ExitUsage;
        }
    }

    // The library's records go to the collector; a command says in one line what went wrong,
    // and --verbose shows the records, traces included.
    CollectRecords(options.verbose);
    try {
        return action();
    } catch (UsageError const& error) {
        std::cerr << "orva-ipc: " << error.what() << "\nRun with --help for more information.\n";
        return ExitUsage;
    } catch (std::exception const& error) {
        std::cerr << "orva-ipc: " << error.what() << '\n';
        return ExitFailed;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    int status = ExitFailed;
    try {
        status = Run(argc, argv);
    } catch (...) {
        // Only the writing of a message can still throw here (out of memory).
        return ExitFailed;
    }
    // A value that never reached its reader (a full disk, a closed descriptor) is as missing as
    // one the server never sent: a script must not take an empty result for a success.
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "orva-ipc: writing the output failed\n";
        return status == ExitSuccess ? ExitFailed : status;
    }
    return status;
}
