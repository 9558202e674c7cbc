// `orva-ipc monitor`: prints the protocol's datagrams on loopback as they pass, live or from a
// capture file, and saves them to one.
#pragma once

#include <functional>

#include <CLI/CLI.hpp>

#include <IpcClientOptions.h>

namespace Orva::Ipc::Monitor {

// Adds the subcommand `monitor` to `app`. When the command line chooses it, `action` is set to
// the function that runs it and returns the exit status (0 stopped by a signal, --count or the
// end of the file; 1 the capture failed, lacked the privilege, missed datagrams or held times it
// cannot use). A `--json` flag of `app` itself is honoured as well as the subcommand's own.
// `server`, read when the command runs, is where requests go (the global --server).
void AddCommand(CLI::App& app, std::function<int()>& action, IpcServerAddress const& server);

}  // namespace Orva::Ipc::Monitor
