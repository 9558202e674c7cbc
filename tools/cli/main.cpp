// orva-ipc: the command-line client of the device's IPC server, one subcommand per operation of
// the library's public client. Exit status: 0 success, 1 the operation failed, 2 usage error.
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "Cli.h"
#include "Records.h"
#include "Session.h"

namespace {

using namespace Orva::Ipc::Cli;

int Run(int argc, char** argv)
{
    Options options;
    std::function<int()> action;

    CLI::App app{"Command-line client of the device's IPC server (requests to " +
                     std::string(Orva::Ipc::Protocol::ServerAddress) + ":" +
                     std::to_string(Orva::Ipc::Protocol::ServerPort) + ")",
                 "orva-ipc"};
    app.require_subcommand(1);
    app.fallthrough();
    app.add_option("--client-id", options.clientId,
                   "Client identifier; events arrive on port 1900 + ID (default: 99 for listen, "
                   "else the first free id from 100)");
    app.add_flag("-v,--verbose", options.verbose, "Show the library's records, traces included");
    app.add_flag("--json", options.json, "Print results as JSON");
    app.add_option("--timeout", options.timeoutMs, "Reply wait in milliseconds")
        ->capture_default_str()
        ->check(CLI::Range(1, 24 * 3600 * 1000));
    app.footer("Exit status: 0 success, 1 the operation failed, 2 usage error.");

    Registry const registry{app, options, action};
    for (auto const* entry = CommandTable; *entry != nullptr; ++entry)
        (*entry)(registry);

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
        int const code = app.exit(error);
        return code == 0 ? ExitSuccess : ExitUsage;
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
    try {
        return Run(argc, argv);
    } catch (...) {
        // Only the writing of a message can still throw here (out of memory).
        return ExitFailed;
    }
}
