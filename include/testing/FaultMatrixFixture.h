// A GoogleTest fixture that runs a test once per fault of the matrix, each time against a fresh
// simulator that applies it, on a loopback address of the test's own.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "IpcClientOptions.h"
#include "testing/FaultMatrix.h"
#include "testing/LoopbackClaim.h"
#include "testing/ServerEnvironment.h"
#include "testing/Simulator.h"

namespace Orva::Ipc::Testing {

// Value-parameterised by a FaultCase: instantiate a suite over AllFaultCases() (or some of them)
// and write the expectations of each fault in the test body, e.g.
//
//   class MyAppFaults : public FaultMatrixFixture {};
//   TEST_P(MyAppFaults, StartsOnlyWithAServer) { ... GetParam().fault ... }
//   INSTANTIATE_TEST_SUITE_P(Faults, MyAppFaults, testing::ValuesIn(AllFaultCases()),
//                            FaultCaseTestName);
//
// As SimulatorFixture does, it points ORVA_IPC_SERVER at the test's simulator for the fixture's
// life, so that a client the application's own code constructs goes there too, and stops the
// simulator after the members of a derived fixture. For NothingListening no simulator runs at
// that address (Server() is then null). ClientWait() is the reply wait of ClientOptions(); the
// faults that hold a reply ("late", "delay") are timed from it, so that a short wait keeps the
// whole matrix short.
class FaultMatrixFixture : public ::testing::TestWithParam<FaultCase>
{
protected:
    // The reply wait of ClientOptions(), from which the held replies are timed; 300 ms by default.
    virtual std::chrono::milliseconds ClientWait() const { return std::chrono::milliseconds(300); }

    // The simulator's options before the fault is applied: values, emits, a state file. Its
    // address, port and fault plan are set by the fixture (its seed, share and limit are kept).
    virtual SimulatorOptions BaseOptions() const { return {}; }

    // Starts the simulator for GetParam() unless nothing is to listen. Throws std::runtime_error
    // when its port cannot be bound.
    void SetUp() override
    {
        SimulatorOptions options = BaseOptions();
        options.address = claim.Address();
        options.port = claim.Port();
        options.faults = PlanFor(GetParam(), ClientWait(), options.faults);
        // The claim kept other processes off this address until now; the simulator takes the
        // port over in the next moment, or nothing does.
        claim.Release();
        if (!ServerListens(GetParam()))
            return;
        server.emplace(std::move(options));
        server->Start();
    }

    // The running simulator, or null when the fault is that nothing listens.
    Simulator* Server() { return server ? &*server : nullptr; }

    // Options for a client of this test's server (or of its silent address): the address and port,
    // the listener on the same address, ClientWait() as the reply wait, failing fast without a
    // server. Valid from construction on.
    IpcClientOptions ClientOptions() const
    {
        IpcClientOptions options = ClientOptionsFor(claim.Address(), claim.Port());
        options.replyWait = ClientWait();
        return options;
    }

private:
    LoopbackClaim claim;
    // Declared before the server, so that the environment is put back only once it has stopped.
    ServerEnvironment environment{claim.Address(), claim.Port()};
    std::optional<Simulator> server;
};

// Shows a FaultCase by its name in GoogleTest's messages.
inline void PrintTo(FaultCase const& fault, std::ostream* out)
{
    *out << fault.Name();
}

// A test name for a FaultCase parameter: "drop_register" for "drop:register", "other_port".
inline std::string FaultCaseTestName(::testing::TestParamInfo<FaultCase> const& info)
{
    std::string name = info.param.Name();
    for (char& letter : name)
        if (letter == ':' || letter == '-')
            letter = '_';
    return name;
}

}  // namespace Orva::Ipc::Testing
