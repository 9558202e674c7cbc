// The monitor itself, as orva-ipc-monitor runs it.
#pragma once

#include "MonitorOptions.h"

namespace Orva::Ipc::Monitor {

// Captures live or reads the capture file of `options` until a signal, --count or the file's end,
// printing what passes. Returns the exit status: 0 stopped by a signal, --count or the end of the
// file; 1 the capture failed, lacked the privilege, missed datagrams or held times it cannot use.
// Call it once, from the process's main thread: it blocks SIGINT and SIGTERM and takes them.
int Run(Options const& options);

}  // namespace Orva::Ipc::Monitor
