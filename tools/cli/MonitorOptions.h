// The options of `orva-ipc monitor`, defined once: orva-ipc reads them from its command line and
// hands them to orva-ipc-monitor, which reads them again from the arguments they become.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include <IpcProtocol.h>

#include "MonitorDecoder.h"

namespace Orva::Ipc::Monitor {

// A day: longer than any client waits, and within poll's int of milliseconds.
constexpr int LongestWaitMs = 24 * 3600 * 1000;

struct Options
{
    Endpoint server{0x7f000001, Protocol::ServerPort};
    bool json = false;
    std::uint64_t count = 0;  // 0: no limit
    Filter filter;
    int waitMs = static_cast<int>(Protocol::DefaultReplyWait.count());
    std::string writePath;
    std::string readPath;
    std::string conversationPath;
};

// Adds the monitor's own options (all but the server's address, which comes from elsewhere) to
// `command`, reading into `options`, which must outlive the parse.
void AddOptions(CLI::App& command, Options& options);

// The options again as arguments that AddOptions reads back, with --server ADDRESS:PORT first.
std::vector<std::string> Arguments(Options const& options);

// Whether the conversation would be written over the capture that is read or written.
bool OverwritesInput(Options const& options);

}  // namespace Orva::Ipc::Monitor
