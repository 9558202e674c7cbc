// The replay fixture as an application's golden test uses it: a recorded conversation served to the
// application's own client, and the report when the application does otherwise.
#include "testing/ReplayFixture.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "IpcClient.h"

namespace {

using namespace Orva::Ipc;
using namespace Orva::Ipc::Testing;

// What `orva-ipc monitor --conversation` wrote while the application started up on the device.
char const* const StartUp = R"({"orva-ipc-conversation":1}
{"client":76,"request":"register:76:1976","reply":"OK","ms":2}
{"client":76,"request":"get:Hostname","reply":"OK\r\nhall-3\r\n","ms":3}
{"client":76,"request":"status:1:76:7600","reply":"OK","ms":2}
{"client":76,"request":"unregister:76","reply":"OK","ms":1}
)";

// The application's start-up code: it reports ready once it knows its name.
bool StartUpApplication(std::string const& key)
{
    IpcClient own(76, 7600);
    std::string name;
    bool const named = own.Start() && own.GetValue(key, name) && name == "hall-3";
    return own.Status(1) && named;
}

// [golden]
class StartUpReplay : public ReplayFixture
{
protected:
    // An application reads the file it recorded: ReadConversation("start-up.conv").
    Conversation Recording() const override { return ParseConversation(StartUp, "start-up.conv"); }

    ReplayOptions Options() const override
    {
        ReplayOptions options;
        options.timeScale = 0;  // the recorded latencies do not matter to this test
        return options;
    }
};

TEST_F(StartUpReplay, ApplicationStartsUpAsRecorded)
{
    EXPECT_TRUE(StartUpApplication("Hostname"));
    EXPECT_TRUE(Replay().WaitUntilDone(std::chrono::seconds(5)));
    EXPECT_TRUE(Replay().Matches()) << Replay().Differences();
}
// [golden]

TEST_F(StartUpReplay, ReportNamesTheLinesTheApplicationLeftOutAndWhatItDidInstead)
{
    EXPECT_FALSE(StartUpApplication("IpAddress"));
    EXPECT_FALSE(Replay().WaitUntilDone(std::chrono::milliseconds(100)));
    // [report]
    EXPECT_EQ(Replay().Differences(), "line 3: never sent: get:Hostname\n"
                                      "unexpected request: get:IpAddress (no recorded answer)\n");
    // [report]
    EXPECT_FALSE(Replay().Matches(ReplayCheck::SoFar));
}

}  // namespace
