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

#include "OrvaIpcExport.h"
#include "UdpProtocol.h"
#include "UdpProtocol/ReactorAccess.h"

namespace Orva::Ipc {

// A read of the reactor's own (see ReactorAccess): when the socket becomes readable, the reactor
// runs one recvmmsg that takes up to Batch datagrams together with their sources and the ports
// they were sent to. Fewer than it asked for means the queue is empty, which the read reports, so
// that the next read armed costs no call; a reply costs its one read.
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
    void Start(boost::asio::ip::udp::socket& socket, bool mayNoteEmpty, Handler handler,
               void* context, std::shared_ptr<void> keep, std::uint64_t number);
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
