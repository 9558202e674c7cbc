// The library's one way into Asio's reactor: a request socket's registration with it, and a read
// operation of the library's own started there the way Asio starts its own.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/version.hpp>

// What follows relies on how one reactor of one Boost keeps its descriptors (below). Another
// reactor, or a later Boost that keeps them otherwise, could leave a reply unseen until its
// deadline or wake the loop without end, so it is refused rather than guessed at.
#if BOOST_VERSION != 107400 || !defined(BOOST_ASIO_HAS_EPOLL) || defined(BOOST_ASIO_HAS_IOCP) ||   \
    defined(BOOST_ASIO_WINDOWS_RUNTIME)
// clang-format off
#error "ReactorAccess.h was written against Boost 1.74's epoll reactor: re-check ReadableWait.h and ReplyRead.cpp against this Boost's epoll_reactor::start_op and descriptor_state::perform_io, then widen the guard"
// clang-format on
#endif

// After the public headers, which define what Asio's detail headers need.
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>

namespace Orva::Ipc {

// The epoll reactor registers each descriptor once, edge-triggered, and keeps for each direction
// a "try at once" mark. An edge that finds no operation queued sets the mark; an operation that
// reports itself done_and_exhausted, whether performed at an edge or at its start, clears it. An
// operation started speculatively is performed at once while the mark is set, and otherwise only
// queued, without a system call. Asio's own operations make no use of that for a datagram
// socket: async_wait asks the kernel again (EPOLL_CTL_MOD) at every start, since it cannot tell
// whether data came while none was queued, and a receive tries its read first, which fails when
// nothing came. Either costs a system call per reply.
//
// An operation of the library's own that reports exhausted exactly when it knows the queue to be
// empty is instead started again for free, and misses nothing: a datagram that comes meanwhile
// makes an edge, which either finds the operation queued and performs it, or sets the mark, so
// that the next start performs it at once. Its completion is posted to the io_context as Asio's
// own are, and a close or cancel aborts it as it aborts them.
//
// Stateless; the caller guards the socket, as for any of its asynchronous operations.
class ReactorAccess
{
public:
    // `socket`'s own registration with the reactor, which basic_socket keeps protected.
    static auto& Implementation(boost::asio::ip::udp::socket& socket)
    {
        return (socket.*(&Socket::impl_)).get_implementation();
    }

    // Starts `operation` as a read on `socket`, which must be open, speculatively (see above). The
    // operation is the reactor's from here until its completion runs.
    static void StartRead(boost::asio::ip::udp::socket& socket,
                          boost::asio::detail::reactor_op* operation)
    {
        auto& implementation = Implementation(socket);
        auto& reactor = boost::asio::use_service<boost::asio::detail::reactor>(
            boost::asio::query(socket.get_executor(), boost::asio::execution::context));
        reactor.start_op(boost::asio::detail::reactor::read_op, implementation.socket_,
                         implementation.reactor_data_, operation, false, true);
    }

    // Starts `operation` as a read on `socket` as async_wait starts its own: the socket made
    // non-blocking first, and not speculatively, so that the reactor asks the kernel whether it
    // is readable now (EPOLL_CTL_MOD); for when datagrams may be queued that came before the
    // operation's last completion. A socket that cannot be made non-blocking completes it at once
    // with that error.
    static void StartReadAsked(boost::asio::ip::udp::socket& socket,
                               boost::asio::detail::reactor_op* operation)
    {
        namespace ops = boost::asio::detail::socket_ops;
        auto& implementation = Implementation(socket);
        auto& reactor = boost::asio::use_service<boost::asio::detail::reactor>(
            boost::asio::query(socket.get_executor(), boost::asio::execution::context));
        if ((implementation.state_ & ops::non_blocking) != 0 ||
            ops::set_internal_non_blocking(implementation.socket_, implementation.state_, true,
                                           operation->ec_))
            reactor.start_op(boost::asio::detail::reactor::read_op, implementation.socket_,
                             implementation.reactor_data_, operation, false, false);
        else
            reactor.post_immediate_completion(operation, false);
    }

private:
    // Only to name the protected member; never made.
    struct Socket : boost::asio::ip::udp::socket
    {
        using boost::asio::ip::udp::socket::impl_;
    };
};

}  // namespace Orva::Ipc
