// The subcommands of orva-ipc, in the order --help lists them. A new command is one registration
// function in a file of its own and one row here.
#include "Cli.h"
#include "Monitor.h"

namespace Orva::Ipc::Cli {

namespace {

void RegisterMonitor(Registry const& registry)
{
    Monitor::AddCommand(registry.app, registry.action, registry.options.server);
}

}  // namespace

Registration const CommandTable[] = {
    RegisterValues,    RegisterConfigurations, RegisterTime,    RegisterReports, RegisterSend,
    RegisterTimeZones, RegisterListen,         RegisterMonitor, nullptr,
};

}  // namespace Orva::Ipc::Cli
