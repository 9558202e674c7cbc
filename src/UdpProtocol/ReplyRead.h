// A read of replies that the event loop performs itself when a request socket becomes readable:
// how a pooled exchange keeps its socket watched without a system call each time it waits again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

// After the public headers, which define what the reactor's own need.
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>

#include "OrvaIpcExport.h"
#include "UdpProtocol.h"

namespace Orva::Ipc {

// A request socket on which a ReplyRead can be armed: the socket, with the way to the reactor's
// state of its descriptor that the read needs.
class ReplySocket : public boost::asio::ip::udp::socket
{
public:
    explicit ReplySocket(boost::asio::io_context& service) : boost::asio::ip::udp::socket(service)
    {
    }
    ReplySocket& operator=(boost::asio::ip::udp::socket&& other)
    {
        boost::asio::ip::udp::socket::operator=(std::move(other));
        return *this;
    }

private:
    friend class ReplyRead;
    boost::asio::detail::reactor::per_descriptor_data& ReactorData()
    {
        return impl_.get_implementation().reactor_data_;
    }
};

// Asio's wait for readability (async_wait) asks the kernel again, with epoll_ctl, every time it is
// armed, since it cannot know whether a datagram came while nothing waited; its receive instead
// tries a read first, which fails when nothing came. Either costs a system call per reply. This
// read is an operation of the reactor's own: when the socket becomes readable, the reactor runs
// one recvmmsg that takes up to Batch datagrams together with their sources and the ports they
// were sent to. When it takes fewer than it asked for, the queue was empty, and the reactor notes
// that the socket need not be tried before its next wake-up: the next read armed costs no call.
// A datagram that comes meanwhile wakes the reactor, which notes that the socket may hold
// something, and the next read armed reads at once. So no datagram lies unseen, and a reply costs
// its one read.
//
// On a socket that reports that nothing listens (Unreachable) the queue is never noted empty: the
// system's report may follow a datagram in the same read, and must not wait for a later wake-up.
//
// One read at a time per socket. It is guarded by its owner's lock, except for the results, which
// belong to the reactor from Start until the handler runs: the handler reads them, then releases
// the read with that lock held.
class ORVA_IPC_LOCAL ReplyRead final : public boost::asio::detail::reactor_op
{
public:
    static constexpr int Batch = 2;

    struct Datagram
    {
        std::size_t bytes = 0;  // its real length, also when longer than `data`
        boost::asio::ip::udp::endpoint source;
        std::uint16_t sentTo = 0;  // 0: the socket does not report it
        std::array<unsigned char, UdpSocket::ReceiveBufferSize> data{};
    };

    // Runs on the io_context's thread once the read has completed or was cancelled, with the
    // context given to Start. Not run when the io_context is destroyed with the read pending.
    using Handler = void (*)(void* context, ReplyRead& read);

    // `onHeap`: made with new, for the read to delete itself once done.
    explicit ReplyRead(bool onHeap = false);

    // Arms the read on `socket`, which must be open; `keep` stays held until the read is done,
    // for the memory the read lives in. The read is busy from here until Release.
    void Start(boost::asio::io_context& service, ReplySocket& socket, bool mayNoteEmpty,
               Handler handler, void* context, std::shared_ptr<void> keep, std::uint64_t number);
    bool Busy() const { return busy; }
    // By the handler, once it has taken the datagrams.
    void Release() { busy = false; }

    // operation_aborted when cancelled (a close, a cancel); another error when the receive failed.
    boost::system::error_code const& Error() const { return ec_; }
    int Count() const { return count; }
    Datagram const& At(int index) const { return datagrams[static_cast<std::size_t>(index)]; }
    // The number given to Start.
    std::uint64_t Number() const { return number; }

private:
    static status Perform(boost::asio::detail::reactor_op* base);
    static void Complete(void* owner, boost::asio::detail::scheduler_operation* base,
                         boost::system::error_code const& error, std::size_t bytes);

    int descriptor = -1;
    bool mayNoteEmpty = true;
    bool onHeap;
    bool busy = false;
    Handler handler = nullptr;
    void* context = nullptr;
    std::shared_ptr<void> keep;
    std::uint64_t number = 0;
    int count = 0;
    std::array<Datagram, Batch> datagrams{};
};

}  // namespace Orva::Ipc
