// The UDP classes of the shared library on an io_context that the application runs itself: the
// completions started inside the library then run on the application's loop, which only works
// when both see the same per-thread state of the event loop.
#include <UdpProtocol.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using namespace Orva::Ipc;
using boost::asio::ip::udp;

TEST(SharedLibraryOnTheApplicationsLoop, ServesManyRoundTripsWithoutCrashing)
{
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });

    // With separate per-thread states a crash came about once in four thousand completions, so
    // this many make a regression all but certain to show.
    constexpr int rounds = 20000;
    int answered = 0;
    {
        UdpListener echo(io, "127.0.0.1", 0, false);
        echo.Start([&](std::string&& text, udp::endpoint const& from) { echo.Send(text, from); },
                   0ms);
        UdpSender sender(io, "127.0.0.1", echo.Socket().local_endpoint().port());
        ASSERT_TRUE(sender.Open([](std::string&&, udp::endpoint const&) {}, 2s));
        for (int round = 0; round < rounds; ++round)
            answered += sender.Send("ping", 2s, false, true) ? 1 : 0;
        sender.Close();
        echo.Stop();
    }
    work.reset();
    loop.join();
    EXPECT_EQ(answered, rounds);
}

}  // namespace
