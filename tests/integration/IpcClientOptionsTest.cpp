// Where a client sends and listens: the defaults, addresses chosen by the application, the test
// setting in the environment, and the refusal of anything outside loopback.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "IpcClient.h"
#include "IpcClientOptions.h"
#include "IpcProtocol.h"

#include "FakeUdpPeer.h"
#include "LogCapture.h"

namespace {

using namespace std::chrono_literals;
using namespace Orva::Ipc;
using namespace Orva::Ipc::TestSupport;

// Sets or clears ORVA_IPC_SERVER for one scope. The tests of this file start no thread that
// outlives a client, and a client reads the variable only while it is constructed.
class ServerEnvironment
{
public:
    explicit ServerEnvironment(char const* value)
    {
        if (char const* previous = std::getenv(ServerEnvironmentVariable))
            saved = previous;
        if (value != nullptr)
            ::setenv(ServerEnvironmentVariable, value, 1);
        else
            ::unsetenv(ServerEnvironmentVariable);
    }
    ~ServerEnvironment()
    {
        if (saved)
            ::setenv(ServerEnvironmentVariable, saved->c_str(), 1);
        else
            ::unsetenv(ServerEnvironmentVariable);
    }
    ServerEnvironment(ServerEnvironment const&) = delete;
    ServerEnvironment& operator=(ServerEnvironment const&) = delete;

private:
    std::optional<std::string> saved;
};

// A server that answers every request with "OK" and nothing else, so that a client's answer to
// an event, which arrives on the same socket, is not answered back.
void AnswerRequests(FakeUdpPeer& server)
{
    server.SetScript([](Datagram const& datagram) {
        if (datagram.text.rfind(Protocol::RequestPrefix, 0) != 0)
            return std::vector<PeerReply>{};
        return std::vector<PeerReply>{{"OK"}};
    });
}

IpcClientOptions Server(std::optional<std::string> address, std::optional<std::uint16_t> port = {},
                        std::optional<std::string> listen = {})
{
    IpcClientOptions options;
    options.serverAddress = std::move(address);
    options.serverPort = port;
    options.listenAddress = std::move(listen);
    return options;
}

// For each case: the register datagram, byte for byte, reaches the expected server from the
// expected address, an event sent to that address and the client's port is answered, so the
// listener is bound there too, and later requests still leave from that address.
TEST(IpcClientOptions, ClientSendsFromAndListensOnTheAddressItWasGiven)
{
    struct Case
    {
        char const* name;
        IpcClientOptions options;
        char const* environment;  // ORVA_IPC_SERVER, or null for unset
        char const* server;
        std::uint16_t port;
        char const* listen;
    };
    Case const cases[] = {
        {"defaults", {}, nullptr, "127.0.0.1", 1901, "127.0.0.1"},
        {"server address, listener follows", Server("127.0.0.5"), nullptr, "127.0.0.5", 1901,
         "127.0.0.5"},
        {"server address and port, listener apart", Server("127.0.0.5", 2901, "127.0.0.6"), nullptr,
         "127.0.0.5", 2901, "127.0.0.6"},
        {"environment", {}, "127.0.0.7:2902", "127.0.0.7", 2902, "127.0.0.7"},
        {"environment without port", {}, "127.0.0.7", "127.0.0.7", 1901, "127.0.0.7"},
        {"empty environment counts as unset", {}, "", "127.0.0.1", 1901, "127.0.0.1"},
        {"application's address wins", Server("127.0.0.5"), "127.0.0.7", "127.0.0.5", 1901,
         "127.0.0.5"},
        {"application's port alone wins", Server({}, 2903), "127.0.0.7", "127.0.0.1", 2903,
         "127.0.0.1"},
        {"application's listen address alone wins", Server({}, {}, "127.0.0.8"), "127.0.0.7",
         "127.0.0.1", 1901, "127.0.0.8"},
    };
    int id = 20;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        FakeUdpPeer server(c.port, c.server);
        AnswerRequests(server);
        std::optional<IpcClient> client;
        {
            ServerEnvironment environment(c.environment);
            client.emplace(id, 4321, c.options);
        }
        ASSERT_TRUE(client->Start());

        auto const received = server.Received();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].text,
                  "orva:ipc:1.0:register:" + std::to_string(id) + ":" + std::to_string(1900 + id));
        EXPECT_EQ(received[0].source.address(), boost::asio::ip::make_address(c.listen));

        server.SendTo("orva:ipc:1.0:ping",
                      {boost::asio::ip::make_address(c.listen), Protocol::EventPort(id)});
        ASSERT_TRUE(server.WaitForReceived(2));
        EXPECT_EQ(server.Received()[1].text, "UNHANDLED");

        // A request sent without waiting moves the sender to a fresh port; it stays on its
        // address, or the server would no longer know where the client's events go. The
        // asynchronous requests' sockets leave from there too.
        ASSERT_TRUE(client->Send("status:0:0", false));
        EXPECT_TRUE(client->SendAsync("status:1:0", true).get().Ok());
        EXPECT_EQ(server.Received().back().source.address(),
                  boost::asio::ip::make_address(c.listen));
        EXPECT_TRUE(client->Stop());
        auto const last = server.Received().back();
        EXPECT_EQ(last.text, "orva:ipc:1.0:unregister:" + std::to_string(id));
        EXPECT_EQ(last.source.address(), boost::asio::ip::make_address(c.listen));
    }
}

// Nothing listens on the server's port. With the option the system's "port unreachable" ends each
// request at once, Start's register, a synchronous and an asynchronous request alike, each with
// the record that says so; without it the request waits its full reply wait. Nothing of it is
// kept: a server started afterwards gets the next requests.
TEST(IpcClientOptions, FailFastWithoutServerEndsEveryWaitAtOnceAndReachesALaterServer)
{
    using Clock = std::chrono::steady_clock;
    {
        SCOPED_TRACE("without the option, the full wait");
        IpcClientOptions options = Server("127.0.0.9", 2905);
        options.replyWait = 300ms;
        IpcClient client(33, 1, options);
        LogCapture capture(QorLogLevelError);
        auto const begin = Clock::now();
        EXPECT_FALSE(client.Start());
        auto const waited = Clock::now() - begin;
        EXPECT_GE(waited, 290ms);
        EXPECT_LT(waited, 5s);
        EXPECT_EQ(capture.Messages(QorLogLevelError).front(),
                  "[33] No reply from 127.0.0.9:2905 within 300 ms (is the server running?).");
    }
    IpcClientOptions options = Server("127.0.0.9", 2905);
    options.failFastWithoutServer = true;  // the reply wait stays 15 s
    IpcClient client(34, 1, options);
    std::string const nothing = "[34] Nothing listens on 127.0.0.9:2905 (port unreachable).";
    {
        SCOPED_TRACE("Start");
        LogCapture capture(QorLogLevelError);
        auto const begin = Clock::now();
        EXPECT_FALSE(client.Start());
        EXPECT_LT(Clock::now() - begin, 1s);
        EXPECT_EQ(capture.Messages(QorLogLevelError),
                  (std::vector<std::string>{
                      nothing, "[34] Send failed (Command = 'orva:ipc:1.0:register:34:1934').",
                      "[34] Send register command failed."}));
    }
    {
        SCOPED_TRACE("a synchronous and an asynchronous request");
        LogCapture capture(QorLogLevelError);
        auto const begin = Clock::now();
        std::string value;
        EXPECT_FALSE(client.GetValue("Hostname", value));
        EXPECT_EQ(client.GetValueAsync("Hostname").get().error, AsyncError::NoAnswer);
        EXPECT_LT(Clock::now() - begin, 1s);
        std::vector<std::string> const once = {
            nothing, "[34] Send failed (Command = 'orva:ipc:1.0:get:Hostname').",
            "[34] Send failed."};
        std::vector<std::string> twice = once;
        twice.insert(twice.end(), once.begin(), once.end());
        EXPECT_EQ(capture.Messages(QorLogLevelError), twice);
    }
    {
        SCOPED_TRACE("a server started afterwards");
        FakeUdpPeer server(2905, "127.0.0.9");
        AnswerRequests(server);
        LogCapture capture(QorLogLevelError);
        EXPECT_TRUE(client.Send("status:0:0", true));
        EXPECT_TRUE(client.SendAsync("status:1:0", true).get().Ok());
        EXPECT_TRUE(capture.Messages(QorLogLevelError).empty());
        ASSERT_TRUE(server.WaitForReceived(2));
        EXPECT_EQ(server.Received()[1].text, "orva:ipc:1.0:status:1:0");
    }
}

// A test setting left in a device's environment must not fail silently: the failed register says
// where the client went and why.
TEST(IpcClientOptions, FailedRegisterNamesTheServerTakenFromTheEnvironment)
{
    LogCapture capture(QorLogLevelError);
    std::optional<IpcClient> client;
    {
        ServerEnvironment environment("127.0.0.7:2904");
        IpcClientOptions options;
        options.replyWait = 50ms;
        client.emplace(31, 1, options);
    }
    EXPECT_FALSE(client->Start());
    EXPECT_EQ(capture.Messages(QorLogLevelError).back(),
              "[31] The server 127.0.0.7:2904 was taken from ORVA_IPC_SERVER, which is meant for "
              "tests only.");
}

TEST(IpcClientOptions, AddressOutsideLoopbackIsRefusedBeforeAnythingIsBound)
{
    ServerEnvironment unset(nullptr);
    for (char const* address : {"10.0.0.1", "0.0.0.0", "::1", ""}) {
        SCOPED_TRACE(address);
        EXPECT_THROW(IpcClient(30, 1, Server(address)), std::invalid_argument);
        EXPECT_THROW(IpcClient(30, 1, Server({}, {}, address)), std::invalid_argument);
    }
    EXPECT_THROW(IpcClient(30, 1, Server({}, 0)), std::invalid_argument);
    // An event port equal to the server's port on the server's address would answer the
    // client's own requests; on an address of its own it is the client's.
    EXPECT_THROW(IpcClient(1000, 1, Server("127.0.0.5", 2900)), std::invalid_argument);
    EXPECT_NO_THROW(IpcClient(1000, 1, Server("127.0.0.5", 2900, "127.0.0.6")));
    for (char const* value : {"192.168.1.10:1901", "127.0.0.7:0"}) {
        SCOPED_TRACE(value);
        ServerEnvironment environment(value);
        EXPECT_THROW(IpcClient(30, 1), std::invalid_argument);
        // An application that set its own address does not read the variable at all.
        EXPECT_NO_THROW(IpcClient(30, 1, Server("127.0.0.1")));
    }
    // Nothing was bound by the refused constructions: the identifier is still free.
    EXPECT_NO_THROW(IpcClient(30, 1, 1ms));
}

}  // namespace
