// The kit's choice of a loopback address: distinct while held, a port taken everywhere reported
// instead of searched for ever, and the simulator's own pick.
#include "testing/LoopbackClaim.h"

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "IpcClient.h"
#include "testing/Simulator.h"
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace Orva::Ipc;
using Testing::LoopbackClaim;

TEST(LoopbackClaim, ClaimsHeldAtOnceGetDistinctAddressesAwayFromTheMachinesOwn)
{
    std::vector<std::unique_ptr<LoopbackClaim>> claims;
    std::set<std::string> addresses;
    for (int i = 0; i < 16; ++i) {
        claims.push_back(std::make_unique<LoopbackClaim>());
        std::string const& address = claims.back()->Address();
        SCOPED_TRACE(address);
        EXPECT_EQ(address.rfind("127.", 0), 0u);
        EXPECT_NE(address.rfind("127.0.", 0), 0u);
        addresses.insert(address);
    }
    EXPECT_EQ(addresses.size(), claims.size());
}

TEST(LoopbackClaim, PortTakenOnEveryAddressIsReported)
{
    // Bound to the wildcard address, the port is taken on all of 127.0.0.0/8 at once.
    int const holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    socklen_t length = sizeof any;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&any), &length), 0);

    EXPECT_THROW(LoopbackClaim(ntohs(any.sin_port)), std::runtime_error);
    ::close(holder);
}

// Two simulators on the server's port, both without an address: each picks one of its own.
TEST(Simulator, WithoutAnAddressPicksOneOfItsOwnOnTheGivenPort)
{
    Testing::SimulatorOptions options;
    options.address.clear();
    Testing::Simulator first(options);
    Testing::Simulator second(options);
    first.Start();
    second.Start();
    EXPECT_NE(first.Address(), second.Address());
    EXPECT_EQ(first.Port(), Protocol::ServerPort);

    IpcClientOptions toSecond;
    toSecond.serverAddress = second.Address();
    IpcClient client(64, 1, toSecond);
    ASSERT_TRUE(client.Start());
    EXPECT_TRUE(second.WaitForRequest("register:64:1964"));
    EXPECT_TRUE(first.Requests().empty());
}

}  // namespace
