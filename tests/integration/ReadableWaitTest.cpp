// The kept wait for readability: it completes for every datagram that comes after its last
// completion, whether or not a wait was queued when it came, and for nothing else.
#include <chrono>
#include <cstddef>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "UdpProtocol/ReadableWait.h"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::udp;

// A receiving socket on a loopback port the system picks, a sender aimed at it, and the number of
// completions seen, all driven on the test's own thread.
struct WaitFixture
{
    WaitFixture()
    {
        receiver.open(udp::v4());
        receiver.bind(udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        sender.open(udp::v4());
    }

    void Send() { sender.send_to(boost::asio::buffer("x", 1), receiver.local_endpoint()); }

    // Reads every datagram queued, as the request sockets do before they wait again.
    std::size_t Drain()
    {
        std::size_t read = 0;
        char byte = 0;
        boost::system::error_code error;
        receiver.non_blocking(true);
        while (receiver.receive(boost::asio::buffer(&byte, 1), 0, error) > 0 || !error)
            ++read;
        return read;
    }

    void Start()
    {
        Orva::Ipc::AwaitReadable(receiver, [this](boost::system::error_code const& error) {
            ++completions;
            lastError = error;
        });
    }

    // Runs the completions due within `limit`; a completion that is not due takes the whole time.
    int RunFor(std::chrono::milliseconds limit)
    {
        int const before = completions;
        context.restart();
        context.run_one_for(limit);
        return completions - before;
    }

    boost::asio::io_context context;
    udp::socket receiver{context};
    udp::socket sender{context};
    int completions = 0;
    boost::system::error_code lastError;
};

TEST(ReadableWait, CompletesForEachDatagramWhetherOrNotAWaitWasQueuedWhenItCame)
{
    WaitFixture fixture;
    // A fresh descriptor may be readable already: the first start looks, at once.
    fixture.Start();
    ASSERT_EQ(fixture.RunFor(2s), 1);
    EXPECT_EQ(fixture.Drain(), 0u);

    // Queued first, then the datagram.
    fixture.Start();
    fixture.Send();
    ASSERT_EQ(fixture.RunFor(2s), 1);
    EXPECT_FALSE(fixture.lastError);
    EXPECT_EQ(fixture.Drain(), 1u);

    // The datagram comes while no wait is queued, and is seen by the event loop meanwhile (as
    // between a completion and the next start, while the reply is handed on): the next start
    // completes for it.
    fixture.Send();
    fixture.context.restart();
    fixture.context.poll();
    fixture.Start();
    ASSERT_EQ(fixture.RunFor(2s), 1);
    EXPECT_EQ(fixture.Drain(), 1u);

    // Started again with nothing new: no completion, until the next datagram comes.
    fixture.Start();
    EXPECT_EQ(fixture.RunFor(50ms), 0);
    fixture.Send();
    EXPECT_EQ(fixture.RunFor(2s), 1);
    EXPECT_EQ(fixture.Drain(), 1u);
}

TEST(ReadableWait, EndsWithOperationAbortedWhenCancelled)
{
    WaitFixture fixture;
    fixture.Start();
    ASSERT_EQ(fixture.RunFor(2s), 1);  // the fresh descriptor's look
    fixture.Start();
    fixture.receiver.cancel();
    ASSERT_EQ(fixture.RunFor(2s), 1);
    EXPECT_EQ(fixture.lastError, boost::asio::error::operation_aborted);
}

}  // namespace
