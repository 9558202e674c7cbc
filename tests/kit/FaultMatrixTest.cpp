// FaultMatrixFixture as an application's suite uses it: a small piece of application code run
// once per fault, with the expectation of each fault held in the test.
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "IpcClient.h"
#include "testing/FaultMatrixFixture.h"

namespace {

using namespace std::chrono_literals;
using Orva::Ipc::IpcClient;
using Orva::Ipc::IpcClientOptions;
using Orva::Ipc::Testing::AllFaultCases;
using Orva::Ipc::Testing::FaultCaseTestName;
using Orva::Ipc::Testing::MatrixFault;

// The application's code under test: read the host name, or say it could not.
std::string HostnameOrNothing(IpcClient& client)
{
    std::string hostname;
    if (!client.Start() || !client.GetValue("Hostname", hostname))
        return "(none)";
    return hostname;
}

// A client that counts the "ping" events it answers.
struct CountingClient
{
    explicit CountingClient(IpcClientOptions const& options) : client(15, ::getpid(), options)
    {
        client += Orva::Ipc::EventHandler{[this](Orva::Ipc::IpcEventData& event) {
                                              std::lock_guard lock(mutex);
                                              ++pings;
                                              event.handled = true;
                                          },
                                          "ping"};
    }
    int Pings()
    {
        std::lock_guard lock(mutex);
        return pings;
    }
    std::mutex mutex;
    int pings = 0;
    IpcClient client;
};

// [matrix]
class ApplicationFaults : public Orva::Ipc::Testing::FaultMatrixFixture
{
protected:
    Orva::Ipc::Testing::SimulatorOptions BaseOptions() const override
    {
        Orva::Ipc::Testing::SimulatorOptions options;
        options.values["Hostname"] = "kit-host";
        return options;
    }
};

TEST_P(ApplicationFaults, ReadsTheHostnameOnlyWhenTheServerAnswersWithinItsWait)
{
    std::map<MatrixFault, std::string> const expected{
        {MatrixFault::None, "kit-host"},         {MatrixFault::NoReply, "(none)"},
        {MatrixFault::LateReply, "(none)"},      {MatrixFault::Twice, "kit-host"},
        {MatrixFault::OtherPort, "(none)"},      {MatrixFault::CutReply, "(none)"},
        {MatrixFault::ErrorReply, "(none)"},     {MatrixFault::EmptyReply, "(none)"},
        {MatrixFault::DelayedReply, "kit-host"}, {MatrixFault::NothingListening, "(none)"},
        {MatrixFault::Restart, "kit-host"},
    };
    CountingClient application(ClientOptions());
    EXPECT_EQ(HostnameOrNothing(application.client), expected.at(GetParam().fault));
    if (GetParam().fault != MatrixFault::Restart)
        return;

    // The get came after the restart: the server forgot the client, and no event reaches it
    // until it registers again.
    ASSERT_NE(Server(), nullptr);
    EXPECT_TRUE(Server()->Clients().empty());
    EXPECT_TRUE(Server()->SendEvent("ping").empty());
    application.client.Stop();
    CountingClient again(ClientOptions());
    ASSERT_TRUE(again.client.Start());
    auto const answers = Server()->SendEvent("ping");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers.front().answer, "OK");
    EXPECT_EQ(again.Pings(), 1);
    EXPECT_EQ(application.Pings(), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, ApplicationFaults, ::testing::ValuesIn(AllFaultCases()),
                         FaultCaseTestName);
// [matrix]

}  // namespace
