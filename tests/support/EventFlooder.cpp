// Bulk event sender: plain sends, and bounded reads of the answers with poll.
#include "EventFlooder.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/socket_base.hpp>

namespace Orva::Ipc::TestSupport {

// Sends datagrams from one loopback socket to a fixed port and reads what comes back on that same
// socket. The io_context is never run: sends are synchronous and reads go straight to the native
// handle. Answers wait in the kernel's receive buffer until Collect or Drain moves them to one
// cumulative list, so Collect's count includes answers read earlier.
EventFlooder::EventFlooder(std::uint16_t port, int receiveBuffer)
    : socket(context, {boost::asio::ip::address_v4::loopback(), 0}),
      endpoint(socket.local_endpoint()), destination(boost::asio::ip::address_v4::loopback(), port)
{
    // SO_RCVBUFFORCE passes the system's limit where this process holds CAP_NET_ADMIN for the
    // network namespace, as it does in the isolated network; elsewhere the plain option still
    // raises the buffer up to that limit.
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer,
                     sizeof receiveBuffer) != 0)
        socket.set_option(boost::asio::socket_base::receive_buffer_size(receiveBuffer));
}

void EventFlooder::Send(std::string const& datagram)
{
    socket.send_to(boost::asio::buffer(datagram), destination);
}

bool EventFlooder::Collect(std::size_t count, std::chrono::milliseconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    std::array<char, 2048> buffer{};
    while (answers.size() < count) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero())
            return false;
        pollfd readable{socket.native_handle(), POLLIN, 0};
        // The cast drops fractions, so the extra millisecond keeps poll from timing out before the
        // deadline: 2.7 ms left becomes 2, and poll waits up to 3.
        int const ready = ::poll(&readable, 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return answers.size() >= count;
        auto const bytes =
            ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        // An empty datagram gives 0 bytes and counts as an answer; a failed read adds nothing and
        // the loop polls again.
        if (bytes >= 0)
            answers.emplace_back(buffer.data(), static_cast<std::size_t>(bytes));
    }
    return true;
}

std::size_t EventFlooder::Drain()
{
    std::array<char, 2048> buffer{};
    std::size_t read = 0;
    for (;;) {
        auto const bytes =
            ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (bytes < 0 && errno == EINTR)
            continue;
        // Usually this is EAGAIN from an empty queue, but other errors end the drain too.
        if (bytes < 0)
            return read;
        answers.emplace_back(buffer.data(), static_cast<std::size_t>(bytes));
        ++read;
    }
}

int EventFlooder::ReceiveBuffer() const
{
    boost::asio::socket_base::receive_buffer_size size;
    // Linux doubles the size it is asked for and Asio halves it on reading, so the result compares
    // directly with the requested size.
    socket.get_option(size);
    return size.value();
}

}  // namespace Orva::Ipc::TestSupport
