// A GoogleTest fixture that runs the simulator in-process for the length of each test, on a
// loopback address of the test's own.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "IpcClientOptions.h"
#include "testing/LoopbackClaim.h"
#include "testing/ServerEnvironment.h"
#include "testing/Simulator.h"

namespace Orva::Ipc::Testing {

// Gives each test a simulator on an address in 127.0.0.0/8 that no other process on the machine
// uses at the time (see LoopbackClaim), port 1901, so that tests run at once (ctest -j, other
// jobs on a shared runner) never meet each other or a real server on 127.0.0.1:1901, and need no
// network namespace.
//
// Two ways for a client to reach it:
// - a client the test constructs: IpcClient client(id, pid, ClientOptions()), also as a member of
//   a derived fixture (the address is settled when the fixture is constructed);
// - a client the application's own code constructs with IpcClient(id, pid): the fixture sets
//   ORVA_IPC_SERVER to its simulator for its whole life and restores the previous value after,
//   so such a client, and every program the test starts, goes there too. The environment is
//   changed only on the test's thread, before SetUp and after the simulator has stopped.
//
// The simulator stops with the fixture object, after the members of a derived fixture, so that a
// client declared there still reaches it when it unregisters. Override Options() for a state
// file, values, faults or another port; start from SimulatorFixture::Options() to keep the
// address.
class SimulatorFixture : public ::testing::Test
{
protected:
    // The options of the simulator each test starts with: the fixture's address, port 1901.
    virtual SimulatorOptions Options() const
    {
        SimulatorOptions options;
        options.address = claim.Address();
        return options;
    }

    // Starts a simulator with Options() before each test. Throws std::runtime_error when its
    // port cannot be bound.
    void SetUp() override
    {
        SimulatorOptions options = Options();
        // The claim kept other processes off this address until now; the simulator takes the
        // port over in the next moment.
        claim.Release();
        server.emplace(std::move(options));
        server->Start();
        environment.PointAt(server->Address(), server->Port());
    }

    // The running simulator: script it, inspect it, send events through it.
    Simulator& Server() { return *server; }

    // The address of the fixture's simulator; known from construction on.
    std::string Address() const { return server ? server->Address() : claim.Address(); }

    // Options for a client of the fixture's simulator: its address and port, with the client's
    // listener on the same address. Before SetUp (in a member initialiser) the port is the one
    // claimed, 1901; with another port in Options(), construct the client after SetUp.
    IpcClientOptions ClientOptions() const
    {
        return ClientOptionsFor(Address(), server ? server->Port() : claim.Port());
    }

private:
    LoopbackClaim claim;
    // Declared before the server, so that the environment is put back only once it has stopped.
    ServerEnvironment environment{claim.Address(), claim.Port()};
    std::optional<Simulator> server;
};

}  // namespace Orva::Ipc::Testing
