// How an application tests its own code with the test kit: a unit test against the client mock,
// integration tests against the simulator and against a recording of the device, in-process, on a
// loopback address of the test's own, so that any number of runs share a machine and none meets a
// real server. GoogleMock's main (GTest::gmock_main) runs them.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <IpcClient.h>
#include <testing/MockIpcClient.h>
#include <testing/ReplayFixture.h>
#include <testing/SimulatorFixture.h>

using namespace Orva::Ipc;
using testing::_;
using testing::DoAll;
using testing::Return;
using testing::SetArgReferee;

// [code]
// The application's own code: the network is usable with DHCP or with a gateway, and the
// diagnostic LED says which. It sees only the interface, so a test can hand it either double.
bool CheckNetwork(IIpcClient& client)
{
    IpConfig config;
    if (!client.GetIpConfig(config))
        return false;
    bool const usable = config.dhcp || !config.defaultGateway.empty();
    client.SetDiagLed(usable ? LedCode::PatternO : LedCode::PatternF);
    return usable;
}
// [code]

// --- unit test: the mock answers, the test states what must be asked -----------------------------

// [mock]
TEST(CheckNetwork, ShowsTheFaultPatternForStaticSettingsWithoutGateway)
{
    Testing::MockIpcClient client;
    IpConfig config;
    config.dhcp = false;
    EXPECT_CALL(client, GetIpConfig(_)).WillOnce(DoAll(SetArgReferee<0>(config), Return(true)));
    EXPECT_CALL(client, SetDiagLed(LedCode::PatternF)).WillOnce(Return(true));
    EXPECT_FALSE(CheckNetwork(client));
}
// [mock]

// --- integration test: the real client against the simulator ----------------------------------

// [simulator]
class CheckNetworkOnSimulator : public Testing::SimulatorFixture
{
protected:
    // Bound to the fixture's address, where its simulator listens.
    IpcClient client{40, 4000, ClientOptions()};
};

TEST_F(CheckNetworkOnSimulator, ReadsTheServersValuesAndSetsTheLed)
{
    Server().SetValue("Dhcp", "false");
    Server().SetValue("DefaultGateway", "");
    ASSERT_TRUE(client.Start());
    EXPECT_FALSE(CheckNetwork(client));
    // Inspect: which lines arrived.
    EXPECT_TRUE(Server().WaitForRequest("led:0:f*"));
}
// [simulator]

TEST_F(CheckNetworkOnSimulator, GivesUpWhenTheServerRefusesTheRead)
{
    // Script: what to answer to one line.
    Server().Answer("get:DefaultGateway:Dhcp:IpAddress:NameServer:NameServer2:SubnetMask",
                    std::string("ERROR busy"));
    ASSERT_TRUE(client.Start());
    EXPECT_FALSE(CheckNetwork(client));
    EXPECT_FALSE(Server().WaitForRequest("led:0:f*", std::chrono::milliseconds(100)));
}

TEST_F(CheckNetworkOnSimulator, ChecksAgainOnTheServersEvent)
{
    client += EventHandler{[&](IpcEventData& event) { event.handled = CheckNetwork(client); },
                           "networkChanged"};
    ASSERT_TRUE(client.Start());
    // Send an event and read the client's answer.
    auto const answers = Server().SendEvent("networkChanged", 40);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].answer, "OK");
    EXPECT_TRUE(Server().WaitForRequest("led:0:o*"));
}

// [own-client]
// The application's start-up code, which constructs its client itself.
bool ReportReady()
{
    IpcClient own(41, 4100);
    return own.Start() && own.Status(1);
}

TEST_F(CheckNetworkOnSimulator, ApplicationsOwnClientReachesTheFixtureToo)
{
    // The fixture points ORVA_IPC_SERVER at its simulator, so a client constructed without
    // options goes there as well.
    EXPECT_TRUE(ReportReady());
    EXPECT_TRUE(Server().WaitForRequest("status:1:41:4100"));
}
// [own-client]

// --- golden test: the real client against what the device once answered ------------------------

// [replay]
// check-network.conv was recorded on the device with `orva-ipc monitor --conversation`; the
// replay answers each request with the device's reply and reports what went otherwise.
class CheckNetworkAsRecorded : public Testing::ReplayFixture
{
protected:
    Testing::Conversation Recording() const override
    {
        return Testing::ReadConversation(MY_APP_CONVERSATIONS "/check-network.conv");
    }
    IpcClient client{40, 4000, ClientOptions()};
};

TEST_F(CheckNetworkAsRecorded, AsksTheDeviceWhatItAskedWhenRecorded)
{
    ASSERT_TRUE(client.Start());
    EXPECT_TRUE(CheckNetwork(client));
    client.Stop();
    EXPECT_TRUE(Replay().Matches()) << Replay().Differences();
}
// [replay]
