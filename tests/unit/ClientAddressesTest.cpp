// Unit tests of reading a client's addresses: the ADDRESS[:PORT] form and which source wins.
#include "IpcClient/ClientAddresses.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace Orva::Ipc {
namespace {

TEST(ParseServerAddress, AcceptsLoopbackWithAnOptionalPort)
{
    struct Case
    {
        char const* text;
        char const* address;
        std::uint16_t port;
    };
    Case const cases[] = {
        {"127.0.0.1", "127.0.0.1", 1901},
        {"127.0.0.7:1901", "127.0.0.7", 1901},
        {"127.255.255.254:65535", "127.255.255.254", 65535},
        {"127.0.0.0:1", "127.0.0.0", 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const server = ParseServerAddress(c.text);
        EXPECT_EQ(server.address, c.address);
        EXPECT_EQ(server.port, c.port);
    }
}

TEST(ParseServerAddress, RefusesEverythingElse)
{
    for (char const* text :
         {"", "128.0.0.1", "10.0.0.1", "0.0.0.0", "::1", "[::1]:1901", "localhost", "127.1",
          "127.0.0.01", " 127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536",
          "127.0.0.1:+1901", "127.0.0.1:-1", "127.0.0.1:1901 ", "127.0.0.1:19x", "127.0.0.1:1:2",
          "127.0.0.1:4294969197"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(ParseServerAddress(text), std::invalid_argument);
    }
}

TEST(ResolveClientAddresses, EnvironmentCountsOnlyWhenTheApplicationSetNoAddress)
{
    auto const fromEnvironment = ResolveClientAddresses({}, "127.0.0.9:2000");
    EXPECT_EQ(fromEnvironment.serverAddress, "127.0.0.9");
    EXPECT_EQ(fromEnvironment.serverPort, 2000);
    EXPECT_EQ(fromEnvironment.listenAddress, "127.0.0.9");
    EXPECT_TRUE(fromEnvironment.fromEnvironment);

    IpcClientOptions own;
    own.listenAddress = "127.0.0.3";
    // Not even read: a value that would be refused changes nothing.
    auto const ignored = ResolveClientAddresses(own, "not an address");
    EXPECT_EQ(ignored.serverAddress, "127.0.0.1");
    EXPECT_EQ(ignored.serverPort, 1901);
    EXPECT_EQ(ignored.listenAddress, "127.0.0.3");
    EXPECT_FALSE(ignored.fromEnvironment);

    // Caught by hand because the text matters too: it must name the variable, so that the user
    // knows which setting was refused. Without ADD_FAILURE a call that throws nothing would pass.
    try {
        ResolveClientAddresses({}, "192.168.0.1");
        ADD_FAILURE() << "a non-loopback ORVA_IPC_SERVER was accepted";
    } catch (std::invalid_argument const& error) {
        EXPECT_NE(std::string(error.what()).find("ORVA_IPC_SERVER"), std::string::npos)
            << error.what();
    }
}

}  // namespace
}  // namespace Orva::Ipc
