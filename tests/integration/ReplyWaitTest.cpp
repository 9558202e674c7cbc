// The reply wait chosen per client: it bounds every request, register included, and only a
// positive wait is accepted, the longest included.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "IpcClient.h"

#include "FakeServer.h"
#include "LoadScale.h"

namespace {

using namespace std::chrono_literals;
using namespace Orva::Ipc;
using namespace Orva::Ipc::TestSupport;
using Clock = std::chrono::steady_clock;

TEST(IpcClientReplyWait, ShortWaitEndsEachUnansweredRequestEarly)
{
    FakeServer server;
    server.AnswerNothing();
    IpcClient client(7, 1234, 300ms);

    // Two requests, so that the wait is seen to hold for each one, not only for the first.
    auto const started = Clock::now();
    EXPECT_FALSE(client.Start());
    std::string value;
    EXPECT_FALSE(client.GetValue("Hostname", value));
    auto const elapsed = Clock::now() - started;

    EXPECT_GE(elapsed, 2 * 300ms - 20ms);
    EXPECT_LT(elapsed, 5s);
    EXPECT_EQ(server.Requests(), (std::vector<std::string>{"register:7:1907", "get:Hostname"}));
}

TEST(IpcClientReplyWait, ShortWaitStillServesAnsweringServer)
{
    FakeServer server;
    server.AnswerByLine({{"get:Hostname", ValueReply({"device-1"})}});
    IpcClientOptions options;
    options.replyWait = 300ms;
    IpcClient client(8, 1234, options);

    ASSERT_TRUE(client.Start());
    std::string value;
    EXPECT_TRUE(client.GetValue("Hostname", value));
    EXPECT_EQ(value, "device-1");
    EXPECT_TRUE(client.Stop());
}

// A wait longer than the clock can count to, up to the largest one, waits as long as the reply
// takes instead of wrapping round to a deadline in the past and failing every request at once.
TEST(IpcClientReplyWait, LongestWaitsStillServeAReplyThatTakesItsTime)
{
    FakeServer server;
    server.SetScript([](std::string_view line) {
        if (line == "get:Hostname")
            return std::vector<PeerReply>{{ValueReply({"device-1"}), 200ms}};
        return std::vector<PeerReply>{{"OK"}};
    });
    std::chrono::milliseconds const waits[] = {std::chrono::hours(24 * 365 * 100),
                                               std::chrono::milliseconds::max()};
    for (auto wait : waits) {
        SCOPED_TRACE(wait.count());
        IpcClient client(10, 1234, wait);
        ASSERT_TRUE(client.Start());
        std::string value;
        EXPECT_TRUE(client.GetValue("Hostname", value));
        EXPECT_EQ(value, "device-1");
    }
}

// Threads sharing a client whose every answer comes just inside the wait: a holder may reach its
// deadline while its reply is being handed on and the next thread already holds the lock. Every
// read either fails or returns its own value (and, under ThreadSanitizer, without a race).
TEST(IpcClientReplyWait, AnswersAtTheDeadlineReachOnlyTheirOwnRequests)
{
    FakeServer server;
    server.SetScript([](std::string_view line) {
        std::string_view const key = line.substr(line.find(':') + 1);
        return std::vector<PeerReply>{{"OK\r\n" + std::string(key) + "\r\n", 19ms}};
    });
    IpcClient client(8, 1, 20ms);
    client.Start();  // its answer may come too late; the requests need no registration

    std::atomic<int> wrong{0};
    std::atomic<int> read{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < Scaled(6); ++i) {
                std::string const key = "k" + std::to_string(t) + "-" + std::to_string(i);
                std::string value = "unset";
                if (client.GetValue(key, value)) {
                    ++read;
                    if (value != key)
                        ++wrong;
                } else if (value != "unset") {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0) << read.load() << " read";
}

TEST(IpcClientReplyWait, RefusesWaitThatIsNotPositive)
{
    for (auto wait : {0ms, -1ms, -15000ms}) {
        SCOPED_TRACE(wait.count());
        EXPECT_THROW(IpcClient(9, 1234, wait), std::invalid_argument);
        IpcClientOptions options;
        options.replyWait = wait;
        EXPECT_THROW(IpcClient(9, 1234, options), std::invalid_argument);
    }
    // Nothing was bound by the refused constructions: the identifier is still free.
    EXPECT_NO_THROW(IpcClient(9, 1234, 1ms));
}

}  // namespace
