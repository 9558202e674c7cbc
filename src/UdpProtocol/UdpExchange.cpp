// One request and its reply on a socket of its own, driven by the io_context: the deadline is a
// timer, and whichever of the reply and the timer comes first ends the exchange.
#include "UdpProtocol/UdpExchange.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>

#include "UdpSocketImpl.h"

namespace Orva::Ipc {

namespace {
constexpr std::size_t ReceiveBufferSize = UdpSocket::ReceiveBufferSize;
}  // namespace

struct UdpExchange::OperationMemory
{
    HandlerMemory receive;
    HandlerMemory deadline;
};

UdpExchange::UdpExchange(boost::asio::io_context& service, std::mutex& guard,
                         boost::asio::ip::udp::endpoint destination,
                         boost::asio::ip::address localAddress, EndCallback onEnd)
    : service(service), guard(guard), destination(std::move(destination)),
      localAddress(std::move(localAddress)), onEnd(std::move(onEnd)), socket(service),
      deadline(service), memory(std::make_shared<OperationMemory>())
{
}

UdpExchange::~UdpExchange()
{
    try {
        Close();
    } catch (...) {
        // The timer's cancel failed; the socket member closes its descriptor regardless.
    }
}

void UdpExchange::Begin(std::string const& datagram, bool waitForReply,
                        std::chrono::milliseconds wait)
{
    // Not settled since the last answer (a callback that began at once): settle now.
    if (answered) {
        answered = false;
        ChangePortInPlace();
    }
    busy = true;
    ++current;
    if (closed) {
        Finish(End::SendFailed, "socket closed", nullptr);
        return;
    }
    if (!socket.is_open())
        MoveToFreshPort();
    if (!socket.is_open()) {
        Finish(End::SendFailed, "no socket could be opened", nullptr);
        return;
    }
    // What sits in the queue arrived before this request left: a copy of an earlier answer, or a
    // datagram of another process. Read on, it would pass for this request's reply. A queue that
    // does not empty within the bound is being flooded; the flood keeps the old port.
    if (!DiscardQueued())
        MoveToFreshPort();

    boost::system::error_code error;
    std::size_t const sent = socket.send_to(boost::asio::buffer(datagram), destination, 0, error);
    if (error || sent == 0) {
        Finish(End::SendFailed, error ? error.message() : "nothing was sent", nullptr);
        return;
    }
    if (!waitForReply) {
        // Nobody reads this request's answer; after the move it finds no socket instead of the
        // next request's wait.
        MoveToFreshPort();
        Finish(End::Replied, {}, nullptr);
        return;
    }

    ArmReceive();
    due = DeadlineAfter(std::chrono::steady_clock::now(), wait);
    // A timer still set for an earlier exchange's deadline fires first and sets itself again
    // for this one: re-arming it for every request would cost a cancelled wait and a timer
    // update each time.
    if (!timerSet || due < timerDue)
        ArmDeadline();
}

void UdpExchange::ArmDeadline()
{
    timerSet = true;
    timerDue = due;
    // A wait still set ends with operation_aborted, and its handler leaves the state alone.
    deadline.expires_at(due);
    deadline.async_wait(AllocatingHandler(
        memory->deadline,
        [this, keep = memory](boost::system::error_code const& error) { OnDeadline(error); }));
}

void UdpExchange::Abandon()
{
    // Also drops an end that Begin found at once and has not told yet.
    ++current;
    if (!busy)
        return;
    busy = false;
    // The receive still pending carries the old number and ends with operation_aborted; the
    // answer, if it comes, finds no socket.
    MoveToFreshPort();
}

void UdpExchange::Close()
{
    busy = false;
    closed = true;
    ++current;
    deadline.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
}

void UdpExchange::Settle()
{
    if (!answered || busy)
        return;
    answered = false;
    ChangePortInPlace();
}

void UdpExchange::ArmReceive()
{
    // MSG_TRUNC reports a datagram's real length, so that a longer one cannot pass for a whole one.
    // The operations live in memory of the exchange's own: armed on a thread of the application,
    // they would otherwise cost an allocation each per request.
    socket.async_receive_from(
        boost::asio::buffer(buffer), source, MSG_TRUNC,
        AllocatingHandler(memory->receive,
                          [this, keep = memory,
                           id = current](boost::system::error_code const& error,
                                         std::size_t bytes) { OnReceive(error, bytes, id); }));
}

void UdpExchange::OnReceive(boost::system::error_code const& error, std::size_t bytes,
                            std::uint64_t id)
{
    std::unique_lock lock(guard);
    // A receive of an exchange that has ended (abandoned, timed out, closed) is nobody's.
    if (id != current || !busy)
        return;
    if (error && error != boost::asio::error::message_size) {
        // Aborted by a move or a close; any other error leaves the wait to its deadline.
        return;
    }
    if (source != destination) {
        // Recorded without the lock: a log sink may take a while, or make a request itself.
        auto const from = source;
        lock.unlock();
        LogFailure("HandleReceiveFrom", __LINE__, [&] {
            return "Discarded reply from unexpected source " + from.address().to_string() + ":" +
                   std::to_string(from.port()) + ".";
        });
        lock.lock();
        if (id == current && busy)
            ArmReceive();
        return;
    }
    if (bytes > buffer.size() || error == boost::asio::error::message_size) {
        lock.unlock();
        LogFailure("HandleReceiveFrom", __LINE__, [&] {
            return "Discarded reply of " + std::to_string(bytes) + " bytes: longer than the " +
                   std::to_string(ReceiveBufferSize) + "-byte receive buffer.";
        });
        lock.lock();
        if (id == current && busy)
            Finish(End::Cut, {}, &lock);
        return;
    }
    if (bytes == 0) {
        // The server's empty answer counts as none: the wait goes on.
        ArmReceive();
        return;
    }
    answered = true;
    Finish(End::Replied, std::string(reinterpret_cast<char const*>(buffer.data()), bytes), &lock);
}

void UdpExchange::OnDeadline(boost::system::error_code const& error)
{
    // Set again for an earlier deadline, or closed: the state is the later wait's.
    if (error)
        return;
    std::unique_lock lock(guard);
    timerSet = false;
    if (closed || !busy)
        return;
    if (std::chrono::steady_clock::now() < due) {
        // An earlier exchange's deadline: this one's comes later.
        ArmDeadline();
        return;
    }
    Finish(End::TimedOut, {}, &lock);
}

void UdpExchange::Finish(End end, std::string&& data, std::unique_lock<std::mutex>* lock)
{
    busy = false;
    ++current;
    // The deadline timer stays set; when it fires with no exchange due, nothing happens.
    // Whatever still answers this request must not reach the next one. The pending receive of a
    // timed-out exchange goes with the old descriptor, ending with operation_aborted.
    if (end == End::TimedOut || end == End::Cut)
        MoveToFreshPort();
    if (lock != nullptr) {
        onEnd(*lock, end, std::move(data));
        return;
    }
    boost::asio::post(service, [this, end, id = current, data = std::move(data)]() mutable {
        std::unique_lock held(guard);
        // Abandoned or closed since: that end is nobody's.
        if (id == current)
            onEnd(held, end, std::move(data));
    });
}

void UdpExchange::MoveToFreshPort()
{
    if (closed)
        return;
    boost::asio::ip::udp::endpoint const local(localAddress, 0);
    boost::asio::ip::udp::socket fresh(service);
    boost::system::error_code error;
    OpenCloseOnExec(fresh, local.protocol(), error);
    if (!error)
        fresh.bind(local, error);
    if (error) {
        // Recorded on the io_context, where no lock of the owner is held.
        boost::asio::post(service, [text = error.message()] {
            LogFailure("Send", __LINE__,
                       [&] { return "Could not move to a fresh port: " + text + "."; });
        });
        // Without a fresh port the old one must not serve another request either.
        boost::system::error_code ignored;
        socket.close(ignored);
        port = 0;
        return;
    }
    port = fresh.local_endpoint(error).port();
    if (error)
        port = 0;  // the next move makes a new socket again
    // The old descriptor closes with whatever was queued on it; its pending receive, if any, ends
    // with operation_aborted.
    socket = std::move(fresh);
}

void UdpExchange::ChangePortInPlace()
{
    if (closed || !socket.is_open() || port == 0 || !localAddress.is_v4()) {
        MoveToFreshPort();
        return;
    }
    // Dissolving the association of a socket whose port the system picked also gives the port
    // up; binding again picks another. Three cheap calls instead of a new descriptor, which
    // would cost a fresh socket, its registration with the reactor and the old one's close on
    // every answer. The receive queue stays and is emptied before the next request leaves.
    int const fd = socket.native_handle();
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(localAddress.to_v4().to_uint());
    socklen_t length = sizeof address;
    bool const moved =
        ::connect(fd, &unspecified, sizeof unspecified) == 0 &&
        ::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sin_family == AF_INET && address.sin_port != 0 && ntohs(address.sin_port) != port;
    // The system may hand out the same port again: then a new socket, bound while this one still
    // holds the port, cannot get it.
    if (!moved) {
        MoveToFreshPort();
        return;
    }
    port = ntohs(address.sin_port);
}

bool UdpExchange::DiscardQueued()
{
    constexpr int MaxDiscarded = 64;
    unsigned char scratch = 0;
    for (int read = 0; read < MaxDiscarded; ++read) {
        auto const length = ::recvfrom(socket.native_handle(), &scratch, sizeof scratch,
                                       MSG_DONTWAIT, nullptr, nullptr);
        if (length < 0 && errno != EINTR)
            return true;  // EAGAIN: empty; any other error shows on the receive
    }
    return false;
}

}  // namespace Orva::Ipc
