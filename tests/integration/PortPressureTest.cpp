// A client whose answers come faster than the system's range of ports can take: requests wait for
// a port within their own wait, the synchronous ones beside a busy asynchronous pool included, and
// the record says what the range allows. Runs in the isolated network, whose range is its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "IpcClient.h"

#include "FakeServer.h"
#include "LoadScale.h"
#include "LogCapture.h"
#include "PortRange.h"

namespace {

using namespace std::chrono_literals;
using namespace Orva::Ipc;
using namespace Orva::Ipc::TestSupport;

// The value the server gives for `key`, so that a reply read by the wrong request shows.
std::string ValueFor(std::string_view key)
{
    return "value-of-" + std::string(key);
}

// 80 ports allow about 320 answers a second; a pool of 16 answered at once asks for far more.
// Every request still gets its own value: none fails to be sent, the synchronous ones beside the
// pool included, and the record names the range and its rate.
TEST(PortPressure, RequestsWaitForAPortInTurnAndAllGetTheirOwnValues)
{
    LogCapture log(QorLogLevelError);
    FakeServer server;
    server.SetScript([](std::string_view line) {
        if (line.substr(0, 4) == "get:")
            return std::vector<PeerReply>{{ValueReply({ValueFor(line.substr(4))})}};
        return std::vector<PeerReply>{{"OK"}};
    });
    IpcClientOptions options;
    options.replyWait = 5000ms;
    options.asyncPoolSize = 16;
    IpcClient client(47, 1, options);
    NarrowedPortRange range(40000, 40079);
    if (!range.Active())
        GTEST_SKIP() << "the range of ephemeral ports cannot be narrowed here";
    ASSERT_TRUE(client.Start());

    std::size_t const asyncCount = Scaled(600);
    std::size_t const syncCount = Scaled(60);
    std::atomic<std::size_t> asyncOk{0}, asyncFailed{0}, wrong{0};
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t inFlight = 0;
    std::thread pool([&] {
        for (std::size_t i = 0; i < asyncCount; ++i) {
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return inFlight < 48; });
                ++inFlight;
            }
            std::string const key = "a" + std::to_string(i);
            client.GetValueAsync(key, [&, key](AsyncResult<std::string> const& result) {
                if (!result.Ok())
                    ++asyncFailed;
                else if (result.value != ValueFor(key))
                    ++wrong;
                else
                    ++asyncOk;
                // Under the lock: the test's wait may end, and its state go, once it is 0.
                std::lock_guard lock(mutex);
                --inFlight;
                changed.notify_all();
            });
        }
    });
    std::size_t syncOk = 0, syncFailed = 0;
    for (std::size_t i = 0; i < syncCount; ++i) {
        std::string const key = "s" + std::to_string(i);
        std::string value;
        if (!client.GetValue(key, value))
            ++syncFailed;
        else if (value != ValueFor(key))
            ++wrong;
        else
            ++syncOk;
    }
    pool.join();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return inFlight == 0; }));
    }

    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(syncFailed, 0u);
    EXPECT_EQ(syncOk, syncCount);
    EXPECT_EQ(asyncFailed, 0u);
    EXPECT_EQ(asyncOk, asyncCount);
    bool named = false;
    for (auto const& message : log.Messages())
        named = named || message.rfind("Could not move to a fresh port: the 80 ephemeral ports "
                                       "40000-40079 are all in use or left lately by this process, "
                                       "which allow about 320 answers a second.",
                                       0) == 0;
    EXPECT_TRUE(named) << "no record of the used-up range";
}

}  // namespace
