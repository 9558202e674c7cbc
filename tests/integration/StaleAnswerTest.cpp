// Answers that come twice: a copy of a reply must never be taken for the reply of the request
// after it, however quickly that request leaves and however many threads share the client.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "IpcClient.h"
#include "UdpProtocol/ReplyRules.h"
#include "UdpProtocol/UdpExchange.h"

#include "FakeServer.h"
#include "IoContextThread.h"
#include "LoadScale.h"
#include "LogCapture.h"
#include "PortRange.h"
#include "WaitFor.h"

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

using boost::asio::ip::udp;

// One pooled exchange against a server socket that the test drives by hand.
class PooledExchange : public ::testing::Test
{
protected:
    struct Ended
    {
        UdpExchange::End end;
        std::string data;
    };

    void Begin(std::string const& datagram, std::chrono::milliseconds wait)
    {
        std::lock_guard lock(guard);
        ended.reset();
        exchange.Begin(datagram, true, wait);
    }
    // The next request at the server, and the port it left from.
    std::uint16_t Received(std::string const& expected)
    {
        if (!WaitFor([&] { return server.available() > 0; }, 2s))
            return 0;
        char buffer[64] = {};
        udp::endpoint source;
        std::size_t const bytes = server.receive_from(boost::asio::buffer(buffer), source);
        EXPECT_EQ(std::string(buffer, bytes), expected);
        return source.port();
    }
    void Answer(std::string const& text, std::uint16_t port)
    {
        server.send_to(boost::asio::buffer(text), udp::endpoint(loopback, port));
    }
    std::optional<Ended> End()
    {
        std::unique_lock lock(guard);
        if (!endedSignal.wait_for(lock, 2s, [&] { return ended.has_value(); }))
            return std::nullopt;
        return ended;
    }

    boost::asio::ip::address_v4 const loopback = boost::asio::ip::address_v4::loopback();
    IoContextThread io;
    udp::socket server{io.Context(), udp::endpoint(loopback, 0)};
    std::mutex guard;
    std::condition_variable endedSignal;
    std::optional<Ended> ended;
    UdpExchange exchange{
        io.Context(), guard, server.local_endpoint(), loopback,
        [this](std::unique_lock<std::mutex>&, UdpExchange::End end, std::string&& data) {
            ended = Ended{end, std::move(data)};
            endedSignal.notify_all();
        }};
};

// The answer to a request that timed out reaches the port the exchange left, together with the
// next request's reply on the new one: it must neither be read for that reply nor spoil it.
TEST_F(PooledExchange, ALateAnswerToALeftPortArrivingWithTheNextReplyIsNotIt)
{
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        Begin("one", 30ms);
        std::uint16_t const left = Received("one");
        ASSERT_NE(left, 0);
        auto const first = End();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->end, UdpExchange::End::TimedOut);

        Begin("two", 2s);
        std::uint16_t const port = Received("two");
        ASSERT_NE(port, 0);
        EXPECT_NE(port, left);
        // Of the same length, so that only the bytes tell them apart.
        Answer("OK\r\nright\r\n", port);
        Answer("OK\r\nstale\r\n", left);
        auto const second = End();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->end, UdpExchange::End::Replied);
        EXPECT_EQ(second->data, "OK\r\nright\r\n");
    }
}

// Datagrams that lie in the queue together are all read, however many one read takes: the reply
// behind datagrams that answer nothing ends its exchange, and does not wait for a wake-up that
// will not come.
TEST_F(PooledExchange, AReplyQueuedBehindOthersIsReadWithoutAnotherWakeUp)
{
    for (int const before : {1, 2, 4}) {
        SCOPED_TRACE(before);
        Begin("one", 2s);
        std::uint16_t const port = Received("one");
        ASSERT_NE(port, 0);
        // The I/O thread held, so that nothing is read until every datagram is queued.
        std::promise<void> holding;
        std::promise<void> release;
        boost::asio::post(io.Context(), [&, held = release.get_future()] {
            holding.set_value();
            held.wait_for(2s);
        });
        ASSERT_EQ(holding.get_future().wait_for(2s), std::future_status::ready);
        for (int i = 0; i < before; ++i)
            Answer("", port);
        Answer("OK\r\nright\r\n", port);
        release.set_value();
        auto const ended = End();
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->end, UdpExchange::End::Replied);
        EXPECT_EQ(ended->data, "OK\r\nright\r\n");
        std::lock_guard lock(guard);
        exchange.LeavePortAfterAnswer();
    }
}

// A reply cut by the receive buffer fails its request; whatever more the server sends for it must
// find another port than the next request's.
TEST_F(PooledExchange, MovesToAFreshPortAfterACutReply)
{
    Begin("one", 2s);
    std::uint16_t const left = Received("one");
    ASSERT_NE(left, 0);
    Answer(std::string(UdpSocket::ReceiveBufferSize + 1, 'x'), left);
    auto const first = End();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->end, UdpExchange::End::Cut);
    EXPECT_TRUE(ReplyRules::Retired(left));

    Begin("two", 2s);
    std::uint16_t const port = Received("two");
    EXPECT_NE(port, left);
    Answer("OK\r\n", port);
    auto const second = End();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->end, UdpExchange::End::Replied);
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

// The fault made frequent: with the system down to 512 ephemeral ports, a port given back comes
// round again within milliseconds, while every port left stays retired for its window. Two clients in one process, each with synchronous threads and
// asynchronous requests in flight; every answer comes twice, and every sixth one only after its
// request has stopped waiting. A read fails or returns its own value, never another's.
TEST(StaleAnswer, LateAndRepeatedAnswersInANarrowPortRangeReachOnlyTheirOwnRequests)
{
    NarrowedPortRange const range(47000, 47511);
    if (!range.Active())
        GTEST_SKIP() << "the range of ephemeral ports cannot be narrowed here";
    constexpr auto Wait = 50ms;
    FakeServer server;
    server.SetScript([Wait](std::string_view line) -> std::vector<PeerReply> {
        constexpr std::string_view get = "get:";
        if (line.substr(0, get.size()) != get)
            return {{"OK"}};
        std::string const key(line.substr(get.size()));
        std::string const reply = ValueReply({"value-of-" + key});
        if (key.find("late") != std::string::npos)
            return {{reply, Wait + 30ms}, {reply, Wait + 31ms}};
        return {{reply}, {reply, 1ms}};
    });
    // Quiet: every late answer costs a record of its time-out.
    LogCapture quiet(QorLogLevelFatal);
    std::size_t const perThread = Scaled(60);
    std::atomic<int> wrong{0};
    std::atomic<int> read{0};
    IpcClientOptions options;
    options.replyWait = Wait;
    IpcClient first(61, 1, options);
    IpcClient second(62, 1, options);
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(second.Start());

    auto const keyOf = [](int client, int thread, std::size_t i) {
        return fmt::format("{}{}-{}-{}", i % 6 == 0 ? "late" : "k", client, thread, i);
    };
    std::vector<std::thread> threads;
    for (IpcClient* client : {&first, &second}) {
        int const id = client->GetIpcClientId();
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, client, id, t] {
                for (std::size_t i = 0; i < perThread; ++i) {
                    std::string const key = keyOf(id, t, i);
                    std::string value;
                    if (client->GetValue(key, value))
                        value == "value-of-" + key ? ++read : ++wrong;
                }
            });
        }
        threads.emplace_back([&, client, id] {
            for (std::size_t i = 0; i < perThread; i += 4) {
                std::vector<std::pair<std::string, std::future<AsyncResult<std::string>>>> calls;
                for (std::size_t j = i; j < i + 4 && j < perThread; ++j) {
                    std::string key = keyOf(id, 9, j);
                    auto call = client->GetValueAsync(key);
                    calls.emplace_back(std::move(key), std::move(call));
                }
                for (auto& [key, call] : calls) {
                    auto const result = call.get();
                    if (result.Ok())
                        result.value == "value-of-" + key ? ++read : ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(first.Stop());
    EXPECT_TRUE(second.Stop());
    EXPECT_EQ(wrong.load(), 0);
    // Every port left stays retired for its window, so a request may fail for want of one: a
    // failure is allowed, a wrong value never. Most of those answered in time were read.
    EXPECT_GT(read.load(), static_cast<int>(perThread * 6 * 5 / 6 / 2));
}

}  // namespace
