// Answers that come twice: a copy of a reply must never be taken for the reply of the request
// after it, however quickly that request leaves and however many threads share the client.
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "IpcClient.h"

#include "FakeServer.h"
#include "LoadScale.h"
#include "LogCapture.h"

namespace {

using namespace std::chrono_literals;
using namespace Orva::Ipc;
using namespace Orva::Ipc::TestSupport;

// Every get answered with the value of its key, twice: the copy `copyDelay` behind the original,
// from the server's own port, so that nothing but the socket tells it from the next reply.
void AnswerEveryGetTwice(FakeServer& server, std::chrono::milliseconds copyDelay)
{
    server.SetScript([copyDelay](std::string_view line) -> std::vector<PeerReply> {
        constexpr std::string_view get = "get:";
        if (line.substr(0, get.size()) != get)
            return {{"OK"}};
        std::string const reply = ValueReply({"value-of-" + std::string(line.substr(get.size()))});
        return {{reply}, {reply, copyDelay}};
    });
}

TEST(StaleAnswer, ACopyOfAReplyIsNeverReadAsTheNextRequestsReply)
{
    struct Case
    {
        int threads;
        std::chrono::milliseconds copyDelay;
    };
    Case const cases[] = {{1, 0ms}, {1, 1ms}, {4, 0ms}, {4, 1ms}};
    std::size_t const perThread = Scaled(300);
    FakeServer server;
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{} threads, copy {} ms behind", c.threads, c.copyDelay.count()));
        AnswerEveryGetTwice(server, c.copyDelay);
        IpcClient client(60, 1);
        ASSERT_TRUE(client.Start());
        std::atomic<int> wrong{0};
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < c.threads; ++t) {
            threads.emplace_back([&, t] {
                for (std::size_t i = 0; i < perThread; ++i) {
                    std::string const key = fmt::format("k{}-{}", t, i);
                    std::string value;
                    if (!client.GetValue(key, value))
                        ++failed;
                    else if (value != "value-of-" + key)
                        ++wrong;
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        EXPECT_TRUE(client.Stop());
        EXPECT_EQ(wrong.load(), 0);
        // Every reply came; a copy that finds no socket costs nothing.
        EXPECT_EQ(failed.load(), 0);
    }
}

}  // namespace
