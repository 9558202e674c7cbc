// A GoogleTest fixture that serves a recorded conversation for the length of each test, on a
// loopback address of the test's own, so that an application's test checks its code against
// what the device once said.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "IpcClientOptions.h"
#include "testing/Conversation.h"
#include "testing/LoopbackClaim.h"
#include "testing/Replay.h"
#include "testing/ServerEnvironment.h"

namespace Orva::Ipc::Testing {

// As SimulatorFixture, with a Replay in place of the simulator: an address in 127.0.0.0/8 that no
// other process uses at the time, port 1901, ORVA_IPC_SERVER pointed at it for the fixture's
// life (restored after), ClientOptions() for a client the test constructs. A test is:
//
//   class TourTest : public ReplayFixture
//   {
//       Conversation Recording() const override { return ReadConversation(TOUR_CONV); }
//   };
//   TEST_F(TourTest, StartsUpAsRecorded)
//   {
//       RunTheApplication();
//       EXPECT_TRUE(Replay().WaitUntilDone(std::chrono::seconds(5)));
//       EXPECT_TRUE(Replay().Matches()) << Replay().Differences();
//   }
//
// The replay stops with the fixture object, after the members of a derived fixture, so that a
// client declared there still reaches it when it unregisters; the test may Stop it earlier.
class ReplayFixture : public ::testing::Test
{
protected:
    // The conversation each test serves; read once per test, in SetUp.
    virtual Conversation Recording() const = 0;
    // How it is served: matching, order, time scale, events, recording.
    virtual ReplayOptions Options() const { return {}; }
    // The simulator under the replay: the fixture's address, port 1901. Start from
    // ReplayFixture::ServerOptions() to keep the address.
    virtual SimulatorOptions ServerOptions() const
    {
        SimulatorOptions options;
        options.address = claim.Address();
        return options;
    }

    // Starts the replay before each test. Throws what Replay's constructor and Start throw (a
    // conversation file that cannot be read: ConversationError).
    void SetUp() override
    {
        Conversation conversation = Recording();
        SimulatorOptions server = ServerOptions();
        // The claim kept other processes off this address until now; the replay's simulator takes
        // the port over in the next moment.
        claim.Release();
        replay.emplace(std::move(conversation), Options(), std::move(server));
        replay->Start();
        environment.PointAt(replay->Address(), replay->Port());
    }

    // The running replay: its differences, its events on demand, what it recorded.
    Testing::Replay& Replay() { return *replay; }

    // The address of the fixture's replay; known from construction on.
    std::string Address() const { return replay ? replay->Address() : claim.Address(); }

    // Options for a client of the fixture's replay: its address and port, with the client's
    // listener on the same address. Before SetUp the port is the one claimed, 1901.
    IpcClientOptions ClientOptions() const
    {
        return ClientOptionsFor(Address(), replay ? replay->Port() : claim.Port());
    }

private:
    LoopbackClaim claim;
    // Declared before the server, so that the environment is put back only once it has stopped.
    ServerEnvironment environment{claim.Address(), claim.Port()};
    std::optional<Testing::Replay> replay;
};

}  // namespace Orva::Ipc::Testing
