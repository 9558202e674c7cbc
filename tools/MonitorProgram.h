// The monitor as a program of its own, orva-ipc-monitor, in a package of its own: the only tool
// that links the capture library. `orva-ipc monitor` runs it, and orva-ipc-sim asks it for the
// conversation of a capture file; without it both say which package to install.
#pragma once

#include <string>
#include <vector>

namespace Orva::Ipc::Tools {

// The package that holds orva-ipc-monitor.
constexpr char const* MonitorPackage = "orva-ipc-monitor";

// Where orva-ipc-monitor lies: in the helpers' directory (libexec/orva-ipc) as seen from the
// running program's, which an installed tree under any prefix and the build tree lay out alike.
// Empty when it is not there.
std::string MonitorProgram();

// Replaces this process with orva-ipc-monitor and `arguments`, so that the monitor gets the
// signals and gives the exit status. Returns only when it cannot: says why on standard error
// (which package to install, when it is missing) and returns 1.
int ExecMonitor(std::vector<std::string> const& arguments);

// The conversation file's text that orva-ipc-monitor reads from the capture at `path`, every
// client's. Blocks until the monitor has read it all. Throws std::runtime_error with the monitor's
// own message ("tour.pcap: frame 7: ...") when it refuses the capture, and with which package to
// install when the monitor is missing.
std::string ConversationTextOfCapture(std::string const& path);

}  // namespace Orva::Ipc::Tools
