// What the client's records and exceptions tell a user who has only them: a request that got no
// reply, a request made before Start, after Stop or where it could never get its reply, an
// identifier already in use, and a clean Stop, which must leave no failure behind. Runs in the isolated network, so the fixed ports are this process's own.
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "IpcClient.h"

#include "FakeServer.h"
#include "LogCapture.h"

namespace {

using namespace std::chrono_literals;
using namespace Orva::Ipc;
using namespace Orva::Ipc::TestSupport;
using Strings = std::vector<std::string>;

// The records that go to the system log as failures (level 3 and up), in order.
Strings Failures(LogCapture const& capture)
{
    Strings messages;
    for (auto const& record : capture.Records())
        if (record.level >= QorLogLevelError)
            messages.push_back(record.message);
    return messages;
}

TEST(ClientMessages, SayWhatHappenedAndNothingElse)
{
    struct Case
    {
        char const* what;
        std::function<Strings()> run;  // the failure records, or what the exception said
        Strings expected;
    };
    Case const cases[] = {
        {"a Start with no server names the server and the wait before the usual records",
         [] {
             IpcClient client(50, 1, 200ms);
             LogCapture capture;
             EXPECT_FALSE(client.Start());
             return Failures(capture);
         },
         {"[50] No reply from 127.0.0.1:1901 within 200 ms (is the server running?).",
          "[50] Send failed (Command = 'orva:ipc:1.0:register:50:1950').",
          "[50] Send register command failed."}},
        {"a request whose reply never comes says so first",
         [] {
             FakeServer server;
             IpcClient client(51, 1, 200ms);
             EXPECT_TRUE(client.Start());
             server.AnswerNothing();
             LogCapture capture;
             std::string value;
             EXPECT_FALSE(client.GetValue("Hostname", value));
             return Failures(capture);
         },
         {"[51] No reply from 127.0.0.1:1901 within 200 ms (is the server running?).",
          "[51] Send failed (Command = 'orva:ipc:1.0:get:Hostname').", "[51] Send failed."}},
        {"an asynchronous request names its own wait",
         [] {
             FakeServer server;
             IpcClient client(52, 1, 200ms);
             EXPECT_TRUE(client.Start());
             server.AnswerNothing();
             LogCapture capture;
             EXPECT_EQ(client.GetValueAsync("Hostname", AsyncOptions{300ms}).get().error,
                       AsyncError::NoAnswer);
             return Failures(capture);
         },
         {"[52] No reply from 127.0.0.1:1901 within 300 ms (is the server running?).",
          "[52] Send failed (Command = 'orva:ipc:1.0:get:Hostname').", "[52] Send failed."}},
        {"an asynchronous request before Start was not sent, and says why",
         [] {
             IpcClient client(53, 1);
             LogCapture capture;
             EXPECT_EQ(client.GetValueAsync("Hostname").get().error, AsyncError::NotStarted);
             return Failures(capture);
         },
         {"[53] Not sent: the client is not started; call Start first (Command = "
          "'orva:ipc:1.0:get:Hostname')."}},
        {"an operation of several requests before Start says it once",
         [] {
             IpcClient client(53, 1);
             LogCapture capture;
             EXPECT_EQ(client.SetIpConfigAsync(IpConfig{}).get().error, AsyncError::NotStarted);
             return Failures(capture);
         },
         {"[53] Not sent: the client is not started; call Start first (Command = "
          "'orva:ipc:1.0:get:DefaultGateway:Dhcp:IpAddress:NameServer:NameServer2:SubnetMask')."}},
        {"a synchronous request before Start says to call Start, then fails as it always did",
         [] {
             IpcClient client(56, 1);
             LogCapture capture;
             std::string value;
             EXPECT_FALSE(client.GetValue("Hostname", value));
             return Failures(capture);
         },
         {"[56] The client is not started: call Start before making requests.",
          "Socket not open or send to socket failed.",
          "[56] Send failed (Command = 'orva:ipc:1.0:get:Hostname').", "[56] Send failed."}},
        {"a synchronous request after Stop says that Stop is final",
         [] {
             FakeServer server;
             IpcClient client(56, 1);
             EXPECT_TRUE(client.Start());
             EXPECT_TRUE(client.Stop());
             LogCapture capture;
             EXPECT_FALSE(client.Status(0));
             return Failures(capture);
         },
         {"[56] The client is stopped, and Stop is final: construct a new client to make "
          "requests again.",
          "Socket not open or send to socket failed.",
          "[56] Send failed (Command = 'orva:ipc:1.0:status:0:56:1').",
          "[56] Send failed. Message = status:0:56:1"}},
        {"a synchronous request inside an asynchronous callback says what to make instead",
         [] {
             FakeServer server;
             IpcClient client(57, 1);
             EXPECT_TRUE(client.Start());
             LogCapture capture;
             std::promise<bool> inside;
             client.SendAsync("status:0:0", true, [&](AsyncResult<> const&) {
                 std::string value;
                 inside.set_value(client.GetValue("Hostname", value));
             });
             auto answer = inside.get_future();
             EXPECT_EQ(answer.wait_for(5s), std::future_status::ready);
             EXPECT_FALSE(answer.get());
             return Failures(capture);
         },
         {"[57] Not sent: a synchronous request on a client's I/O thread, where the asynchronous "
          "callbacks run, could never get its reply; make the request's ...Async form there, or "
          "give the client an asyncExecutor."}},
        {"a second client with an id in use names the id, the port and the address",
         [] {
             IpcClient first(54, 1);
             try {
                 IpcClient second(54, 1);
             } catch (boost::system::system_error const& error) {
                 return Strings{error.code() == boost::system::errc::address_in_use
                                    ? "address_in_use"
                                    : error.code().message(),
                                error.what()};
             }
             return Strings{"no exception"};
         },
         {"address_in_use",
          "IpcClient: client id 54: event port 1954 on 127.0.0.1 is taken (another client with "
          "this id? give each client an id of its own): Address already in use"}},
        // Whether the I/O thread still runs the listener's aborted receive before Stop ends the
        // loop varies from run to run and from program to program, so one round proves little.
        // UdpListenerTest holds the listener's side of it on a loop that keeps running, and the
        // examples' tests fail on any failure record (under emulation their Stop always wrote
        // one).
        {"fifty clean Stops leave no failure in the log",
         [] {
             FakeServer server;
             LogCapture capture;
             for (int round = 0; round < 50; ++round) {
                 IpcClient client(55, 1);
                 EXPECT_TRUE(client.Start());
                 EXPECT_TRUE(client.Stop());
             }
             return Failures(capture);
         },
         {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run(), c.expected);
    }
}

}  // namespace
