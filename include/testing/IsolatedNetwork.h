// A private network namespace for an application's integration tests, for tests that must use
// 127.0.0.1 and the fixed ports themselves. SimulatorFixture does not need it: it keeps each test
// on a loopback address of its own.
#pragma once

#include <string>

#include "OrvaIpcExport.h"

namespace Orva::Ipc::Testing {

// Moves the process into a new network namespace with its own loopback, brought up. Must run
// before the process starts any thread (first thing in main). Uses a user namespace where the
// process is not privileged. True on success; false with `why` set when the system refuses,
// leaving the process where it was.
bool EnterIsolatedNetwork(std::string& why);

}  // namespace Orva::Ipc::Testing
