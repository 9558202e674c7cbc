// The subcommands of orva-ipc, in the order --help lists them. A new command is one registration
// function in a file of its own and one row here.
#include "Cli.h"

namespace Orva::Ipc::Cli {

Registration const CommandTable[] = {
    RegisterValues, RegisterConfigurations, RegisterTime,   RegisterReports,
    RegisterSend,   RegisterTimeZones,      RegisterListen, nullptr,
};

}  // namespace Orva::Ipc::Cli
