// The fixture as an application's test uses it: its client, a client the application constructs
// itself, and fixtures alive at once, all without a network namespace.
#include "testing/SimulatorFixture.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "IpcClient.h"

namespace {

using namespace Orva::Ipc;
using Testing::SimulatorFixture;

// Checks that a test built on SimulatorFixture gets a simulator on a loopback address of its own,
// and that clients reach it in two ways: through ClientOptions(), or through the server
// environment variable when they are constructed without options. Fixtures nested in one scope
// must stay apart and put the variable back when they end.
std::optional<std::string> ServerEnvironment()
{
    char const* value = std::getenv(ServerEnvironmentVariable);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

class KitFixture : public SimulatorFixture
{
protected:
    // ClientOptions() is called here while the fixture is being constructed, before SetUp; that
    // works because the base class is complete by then. The client is destroyed before the base,
    // so it goes while the simulator still exists.
    IpcClient client{60, 6000, ClientOptions()};
};

TEST_F(KitFixture, ClientOfTheFixtureRegistersOnItsAddressAndGetsItsEvents)
{
    EXPECT_EQ(Address().rfind("127.", 0), 0u);
    EXPECT_NE(Address().rfind("127.0.", 0), 0u) << Address();
    ASSERT_TRUE(client.Start());

    auto const clients = Server().Clients();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].eventPeer, Address() + ":1960");
    std::string hostname;
    EXPECT_TRUE(client.GetValue("Hostname", hostname));
    EXPECT_EQ(hostname, "orva-device");
    auto const answers = Server().SendEvent("ping", 60);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].answer, "UNHANDLED");
}

TEST_F(KitFixture, ClientConstructedWithoutOptionsReachesTheFixture)
{
    EXPECT_EQ(ServerEnvironment(), Address() + ":1901");
    IpcClient own(61, 6100);
    ASSERT_TRUE(own.Start());
    EXPECT_TRUE(Server().WaitForRequest("register:61:1961"));
    auto const answers = Server().SendEvent("ping", 61);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].answer, "UNHANDLED");
}

// The fixture's clients fail fast without a server: a test whose simulator is gone fails at once,
// saying so, instead of after the reply wait (and so does its client's unregister at the end).
TEST_F(KitFixture, ClientOfTheFixtureFailsAtOnceWhenTheSimulatorIsGone)
{
    ASSERT_TRUE(client.Start());
    Server().Stop();
    auto const begin = std::chrono::steady_clock::now();
    std::string hostname;
    EXPECT_FALSE(client.GetValue("Hostname", hostname));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
}

// A fixture run by hand, as a test runner would run it.
struct ManualFixture : SimulatorFixture
{
    using SimulatorFixture::Address;
    using SimulatorFixture::ClientOptions;
    using SimulatorFixture::Server;
    using SimulatorFixture::SetUp;
    // TestBody is pure virtual in the test base class; without a body here the fixture could not
    // be constructed by hand.
    void TestBody() override {}
};

TEST(SimulatorFixture, FixturesAliveAtOnceKeepApartAndRestoreTheEnvironment)
{
    ::setenv(ServerEnvironmentVariable, "127.0.0.9:1234", 1);
    {
        // No TearDown is called, so leaving the scope must do the restoring. second is destroyed
        // before first, which undoes the changes to the variable in reverse order.
        ManualFixture first;
        first.SetUp();
        ManualFixture second;
        second.SetUp();
        EXPECT_NE(first.Address(), second.Address());
        // Each fixture's client reaches its own simulator only.
        IpcClient one(62, 1, first.ClientOptions());
        IpcClient two(62, 2, second.ClientOptions());
        ASSERT_TRUE(one.Start());
        ASSERT_TRUE(two.Start());
        EXPECT_EQ(first.Server().Clients().size(), 1u);
        EXPECT_EQ(second.Server().Clients().size(), 1u);
    }
    EXPECT_EQ(ServerEnvironment(), "127.0.0.9:1234");
    ::unsetenv(ServerEnvironmentVariable);
}

}  // namespace
