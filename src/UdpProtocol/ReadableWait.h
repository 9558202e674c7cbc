// A wait for a socket to become readable that the event loop takes up again without a system call:
// the request sockets' way to learn that a reply is there.
#pragma once

#include <utility>

#include <boost/asio/ip/udp.hpp>
#include <boost/version.hpp>

// The reactor's own operation types, for the one operation below. Only the Boost version they were
// written against on the epoll reactor takes this road; any other falls back to async_wait.
#if BOOST_VERSION == 107400 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IOCP) &&   \
    !defined(BOOST_ASIO_WINDOWS_RUNTIME)
#define ORVA_IPC_KEPT_READABLE_WAIT 1
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#else
#define ORVA_IPC_KEPT_READABLE_WAIT 0
#endif

namespace Orva::Ipc {

#if ORVA_IPC_KEPT_READABLE_WAIT
namespace ReadableWaitDetail {

// Asio's own wait operation, but for one answer: the epoll reactor registers every descriptor
// edge-triggered once, and its async_wait asks the kernel again (EPOLL_CTL_MOD) at every start,
// because a wait cannot tell whether data came while none was queued. The reactor does keep that
// fact: an edge with no operation queued sets its "try at once" mark, which an operation that
// reports itself exhausted clears. This one does, so a start after a completion only queues the
// operation (no system call), and a start after an edge that found none queued completes at once;
// either way no datagram that came meanwhile is missed. The completion is Asio's own, unchanged.
template <typename Handler, typename IoExecutor>
class Operation : public boost::asio::detail::reactor_op
{
public:
    BOOST_ASIO_DEFINE_HANDLER_PTR(Operation);

    Operation(Handler& handler, IoExecutor const& executor)
        : reactor_op(boost::system::error_code(), &Operation::Perform, &Operation::Complete),
          handler_(std::move(handler)), work_(handler_, executor)
    {
    }

    static status Perform(reactor_op*) { return done_and_exhausted; }

    static void Complete(void* owner, boost::asio::detail::operation* base,
                         boost::system::error_code const& /*error*/, std::size_t /*bytes*/)
    {
        auto* const self = static_cast<Operation*>(base);
        ptr p = {boost::asio::detail::addressof(self->handler_), self, self};
        boost::asio::detail::handler_work<Handler, IoExecutor> work(std::move(self->work_));
        // The memory goes back before the upcall, so that the handler may start the next wait in
        // it; the handler is copied out first, since it may own that memory.
        boost::asio::detail::binder1<Handler, boost::system::error_code> bound(self->handler_,
                                                                               self->ec_);
        p.h = boost::asio::detail::addressof(bound.handler_);
        p.reset();
        if (owner != nullptr) {
            boost::asio::detail::fenced_block fence(boost::asio::detail::fenced_block::half);
            work.complete(bound, bound.handler_);
        }
    }

private:
    Handler handler_;
    boost::asio::detail::handler_work<Handler, IoExecutor> work_;
};

// The socket's reactor registration, which basic_socket keeps protected.
struct SocketAccess : boost::asio::ip::udp::socket
{
    static auto& Implementation(boost::asio::ip::udp::socket& socket)
    {
        return (socket.*(&SocketAccess::impl_)).get_implementation();
    }
};

}  // namespace ReadableWaitDetail
#endif

// Calls `handler(error)` on the socket's io_context once `socket` is readable, or with
// operation_aborted once cancelled or closed, as socket.async_wait(wait_read, handler) does; but
// a wait started again after its completion costs no system call. Allocates through the
// handler's allocator. The caller guards the socket, as for async_wait.
template <typename Handler>
void AwaitReadable(boost::asio::ip::udp::socket& socket, Handler&& handler)
{
#if ORVA_IPC_KEPT_READABLE_WAIT
    using Executor = boost::asio::ip::udp::socket::executor_type;
    using Op = ReadableWaitDetail::Operation<std::decay_t<Handler>, Executor>;
    std::decay_t<Handler> own(std::forward<Handler>(handler));
    typename Op::ptr p = {boost::asio::detail::addressof(own), Op::ptr::allocate(own), nullptr};
    p.p = new (p.v) Op(own, socket.get_executor());
    auto& implementation = ReadableWaitDetail::SocketAccess::Implementation(socket);
    auto& reactor = boost::asio::use_service<boost::asio::detail::reactor>(
        boost::asio::query(socket.get_executor(), boost::asio::execution::context));
    // Speculative: an edge that came while no wait was queued completes this one at once.
    reactor.start_op(boost::asio::detail::reactor::read_op, implementation.socket_,
                     implementation.reactor_data_, p.p, false, true);
    p.v = p.p = nullptr;
#else
    socket.async_wait(boost::asio::ip::udp::socket::wait_read, std::forward<Handler>(handler));
#endif
}

}  // namespace Orva::Ipc
