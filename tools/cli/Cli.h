// What the parts of orva-ipc share: the global options, the exit statuses, the two errors a command
// throws, and the table through which each subcommand registers itself.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>

#include <IpcClientOptions.h>
#include <IpcProtocol.h>

namespace Orva::Ipc::Cli {

constexpr int ExitSuccess = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

// Where `listen` waits unless told otherwise: port 1999, clear of the server's port and of the
// small identifiers applications use.
constexpr int DefaultListenId = 99;

// The options before the subcommand.
struct Options
{
    std::optional<int> clientId;  // --client-id; none: the command picks one
    bool verbose = false;
    bool json = false;
    int timeoutMs = static_cast<int>(Protocol::DefaultReplyWait.count());
    // --wait-for-server: wait the reply wait for a server that does not listen (yet), instead of
    // failing at once on the system's "port unreachable".
    bool waitForServer = false;
    // Where requests go, settled before the command runs: --server, else ORVA_IPC_SERVER, else
    // the device's server. The client listens on the same address.
    IpcServerAddress server{std::string(Protocol::ServerAddress), Protocol::ServerPort};
    std::string serverFrom;  // "--server" or "ORVA_IPC_SERVER"; empty for the default

    std::string ServerText() const { return server.address + ":" + std::to_string(server.port); }
};

// A failed operation: the message goes to standard error and the exit status is 1.
struct Failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Arguments that parse but do not make sense together: exit status 2.
struct UsageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Handed to each registration function: the application to add a subcommand to, the options,
// and the action that the parsed subcommand sets.
struct Registry
{
    CLI::App& app;
    Options const& options;
    std::function<int()>& action;

    // Adds the subcommand `name`; once parsed, `run` becomes the action.
    CLI::App* Add(CLI::App& parent, std::string const& name, std::string const& description,
                  std::function<int()> run) const
    {
        auto* command = parent.add_subcommand(name, description);
        command->callback([this, run = std::move(run)] { action = run; });
        return command;
    }
    CLI::App* Add(std::string const& name, std::string const& description,
                  std::function<int()> run) const
    {
        return Add(app, name, description, std::move(run));
    }
};

// One entry of the command table: adds one subcommand or a group of related ones. Each lives in
// the file that implements the command; CommandTable.cpp lists them in the order of --help.
using Registration = void (*)(Registry const& registry);

void RegisterValues(Registry const& registry);          // get, set
void RegisterConfigurations(Registry const& registry);  // syslog get|set, ip get|set
void RegisterTime(Registry const& registry);            // time set
void RegisterReports(Registry const& registry);         // status, led, traffic, ..., log
void RegisterSend(Registry const& registry);            // send
void RegisterTimeZones(Registry const& registry);       // tz
void RegisterListen(Registry const& registry);          // listen

// The command table, ending with a null entry.
extern Registration const CommandTable[];

}  // namespace Orva::Ipc::Cli
