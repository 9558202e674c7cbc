// A GoogleTest fixture that runs the simulator in-process for the length of each test.
#pragma once

#include <optional>

#include <gtest/gtest.h>

#include "testing/Simulator.h"

namespace Orva::Ipc::Testing {

// Starts a simulator before each test. It stops with the fixture object, after the members of a
// derived fixture, so that a client declared there still reaches it when it unregisters. The
// default options listen on 127.0.0.1:1901, where the library's client sends its requests: run such
// tests in a private network namespace (EnterIsolatedNetwork) or one at a time. Override Options()
// for a free port (port 0) in tests that talk to it through raw sockets, or for a state file,
// values or faults.
class SimulatorFixture : public ::testing::Test
{
protected:
    // The options of the simulator each test starts with.
    virtual SimulatorOptions Options() const { return {}; }

    // Starts a simulator with Options() before each test.
    void SetUp() override
    {
        server.emplace(Options());
        server->Start();
    }

    // The running simulator: script it, inspect it, send events through it.
    Simulator& Server() { return *server; }

private:
    std::optional<Simulator> server;
};

}  // namespace Orva::Ipc::Testing
