// The reactor's read of a request socket's replies: one recvmmsg when the socket is readable.
#include "UdpProtocol/ReplyRead.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "UdpProtocol/ReplyRules.h"

namespace Orva::Ipc {

ReplyRead::ReplyRead(bool onHeap)
    : boost::asio::detail::reactor_op(boost::system::error_code(), &ReplyRead::Perform,
                                      &ReplyRead::Complete),
      onHeap(onHeap)
{
}

void ReplyRead::Start(boost::asio::ip::udp::socket& socket, bool mayNoteEmpty, Handler handler,
                      void* context, std::shared_ptr<void> keep, std::uint64_t number)
{
    busy = true;
    ec_ = {};
    count = 0;
    descriptor = socket.native_handle();
    this->mayNoteEmpty = mayNoteEmpty;
    this->handler = handler;
    this->context = context;
    this->keep = std::move(keep);
    this->number = number;
    // The reactor reads at once only when the socket may hold something.
    ReactorAccess::StartRead(socket, this);
}

boost::asio::detail::reactor_op::status ReplyRead::Perform(boost::asio::detail::reactor_op* base)
{
    auto* const self = static_cast<ReplyRead*>(base);
    std::array<mmsghdr, Batch> messages{};
    std::array<iovec, Batch> parts{};
    std::array<sockaddr_storage, Batch> from{};
    alignas(cmsghdr) unsigned char control[Batch][CMSG_SPACE(sizeof(sockaddr_in))] = {};
    for (std::size_t i = 0; i < Batch; ++i) {
        parts[i] = {self->datagrams[i].data.data(), self->datagrams[i].data.size()};
        msghdr& message = messages[i].msg_hdr;
        message.msg_name = &from[i];
        message.msg_namelen = sizeof from[i];
        message.msg_iov = &parts[i];
        message.msg_iovlen = 1;
        message.msg_control = control[i];
        message.msg_controllen = sizeof control[i];
    }
    int got = 0;
    // MSG_TRUNC: each datagram's real length, so that a longer one shows as cut.
    while ((got = ::recvmmsg(self->descriptor, messages.data(), Batch, MSG_DONTWAIT | MSG_TRUNC,
                             nullptr)) < 0) {
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return not_done;  // nothing after all: the read stays armed
        self->ec_.assign(errno, boost::system::system_category());
        return done;
    }
    self->count = got;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
        Datagram& datagram = self->datagrams[i];
        datagram.bytes = messages[i].msg_len;
        datagram.source = {};
        if (messages[i].msg_hdr.msg_namelen <= datagram.source.capacity()) {
            std::memcpy(datagram.source.data(), &from[i], messages[i].msg_hdr.msg_namelen);
            datagram.source.resize(messages[i].msg_hdr.msg_namelen);
        }
        datagram.sentTo = ReplyRules::SentTo(messages[i].msg_hdr);
    }
    return got < Batch && self->mayNoteEmpty ? done_and_exhausted : done;
}

void ReplyRead::Complete(void* owner, boost::asio::detail::scheduler_operation* base,
                         boost::system::error_code const&, std::size_t)
{
    auto* const self = static_cast<ReplyRead*>(base);
    // The memory the read lives in stays until the handler is done with it.
    auto const keep = std::move(self->keep);
    if (owner != nullptr)
        self->handler(self->context, *self);
    if (self->onHeap)
        delete self;
}

}  // namespace Orva::Ipc
