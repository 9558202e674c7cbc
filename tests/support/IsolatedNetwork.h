// Moves the test process into a private network namespace with its own loopback, so that tests
// can bind the protocol's fixed ports without colliding with each other or with a real server.
#pragma once

#include <string>

namespace Orva::Ipc::TestSupport {

// Must run before any thread exists. Returns true when the process now has a private loopback;
// false (with `why` set) when the platform does not allow it, leaving the process where it was.
bool EnterIsolatedNetwork(std::string& why);

// True once EnterIsolatedNetwork has succeeded in this process.
bool InIsolatedNetwork();

}  // namespace Orva::Ipc::TestSupport
