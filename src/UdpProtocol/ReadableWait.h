// A wait for a socket to become readable that the event loop takes up again without a system call:
// the request sockets' way to learn that a reply is there.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "UdpProtocol/ReactorAccess.h"

namespace Orva::Ipc {
namespace ReadableWaitDetail {

// Asio's wait operation, but one that reports itself exhausted at every completion (see
// ReactorAccess), so that the next start costs no system call. The completion is Asio's own,
// unchanged. Made with `asks`, it is async_wait's own operation instead (it leaves the reactor's
// mark as the edge set it), so that both waits share one operation's code.
template <typename Handler, typename IoExecutor>
class Operation : public boost::asio::detail::reactor_op
{
public:
    BOOST_ASIO_DEFINE_HANDLER_PTR(Operation);

    Operation(Handler& handler, IoExecutor const& executor, bool asks)
        : reactor_op(boost::system::error_code(),
                     asks ? &Operation::PerformAsked : &Operation::Perform, &Operation::Complete),
          handler_(std::move(handler)), work_(handler_, executor)
    {
    }

    static status Perform(reactor_op*) { return done_and_exhausted; }
    static status PerformAsked(reactor_op*) { return done; }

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

}  // namespace ReadableWaitDetail

// Calls `handler(error)` on the socket's io_context once `socket` is readable, or with
// operation_aborted once cancelled or closed, as socket.async_wait(wait_read, handler) does; but
// a wait started again after its completion costs no system call. It learns only of datagrams
// that come after its last completion: the caller reads the queue dry before it waits this way,
// or waits with `askAgain`, which is async_wait itself: the system is asked whether the socket is
// readable now. Allocates through the handler's allocator. The caller guards the socket, as for
// async_wait.
template <typename Handler>
void AwaitReadable(boost::asio::ip::udp::socket& socket, Handler&& handler, bool askAgain = false)
{
    // The completion is tracked on the io_context's own executor type: a UDP socket of the library
    // always has an io_context, and the type-erased one would add its dispatch to every handler.
    using Executor = boost::asio::io_context::executor_type;
    using Op = ReadableWaitDetail::Operation<std::decay_t<Handler>, Executor>;
    auto& context = static_cast<boost::asio::io_context&>(
        boost::asio::query(socket.get_executor(), boost::asio::execution::context));
    std::decay_t<Handler> own(std::forward<Handler>(handler));
    typename Op::ptr p = {boost::asio::detail::addressof(own), Op::ptr::allocate(own), nullptr};
    p.p = new (p.v) Op(own, context.get_executor(), askAgain);
    if (askAgain)
        ReactorAccess::StartReadAsked(socket, p.p);
    else
        ReactorAccess::StartRead(socket, p.p);  // an edge that came meanwhile completes it at once
    p.v = p.p = nullptr;
}

}  // namespace Orva::Ipc
