// Runs tshark with the project's dissector over a capture file, printing the fields asked for.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace Orva::Ipc::TestSupport {

// One line a frame, its `fields` separated by tabs and a field's repeated values joined by '|';
// `options` go to tshark before the fields (a dissector preference, for instance). For a test
// target that defines ORVA_IPC_TSHARK and ORVA_IPC_DISSECTOR.
inline RunResult DissectorFields(std::string const& capture, std::vector<std::string> const& fields,
                                 std::vector<std::string> const& options,
                                 std::chrono::milliseconds limit)
{
    // Heuristics first: the request sockets' ephemeral ports may be ones that Wireshark gives
    // to another protocol, whose dissector would then take the datagram.
    std::vector<std::string> command{ORVA_IPC_TSHARK,
                                     "-r",
                                     capture,
                                     "-X",
                                     std::string("lua_script:") + ORVA_IPC_DISSECTOR,
                                     "-o",
                                     "udp.try_heuristic_first:TRUE"};
    command.insert(command.end(), options.begin(), options.end());
    command.insert(command.end(), {"-2", "-T", "fields", "-E", "separator=/t", "-E", "occurrence=a",
                                   "-E", "aggregator=|"});
    for (auto const& field : fields)
        command.insert(command.end(), {"-e", field});
    return RunToEnd(command, limit, ChildProcess::Build::Host);
}

}  // namespace Orva::Ipc::TestSupport
