// The rules by which a socket that sends requests takes their replies, and the records of what it
// refuses: one home for the synchronous sender and the asynchronous requests' sockets alike.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace Orva::Ipc {

// What a reply may be, and what becomes of a socket once its answers are no longer awaited.
// Every request socket of the library keeps these rules, so that a reply counts, or is refused
// and recorded, the same way whichever path sent the request. Stateless; any thread. The socket
// arguments are guarded by their caller.
class ReplyRules
{
public:
    // What a completed reply receive brought for the request whose wait is in progress.
    enum class Verdict
    {
        Reply,   // whole bytes from the request's destination: the reply
        Failed,  // the receive failed, or was aborted by a cancel, a move or a close
        Empty,   // an empty datagram, which answers nothing: the wait goes on
        Stray,   // a datagram from another source, already read: dropped and recorded
        Cut,     // the destination's reply, longer than the receive buffer: the request fails
    };

    // The flags of every reply receive. MSG_TRUNC makes the receive report a datagram's real
    // length, also when only the buffer's worth of it was read; without it a longer datagram
    // would pass for a whole one.
    static constexpr int ReceiveFlags = MSG_TRUNC;

    // Judges a receive that completed with `error` after `bytes` from `source`, for a request sent
    // to `destination`. The source is judged first, so that another process cannot end a wait,
    // not even with an empty or an oversized datagram; with `anySource` every source may answer.
    static Verdict Judge(boost::system::error_code const& error, std::size_t bytes,
                         boost::asio::ip::udp::endpoint const& source,
                         boost::asio::ip::udp::endpoint const& destination, bool anySource);
    // Whether a request to `destination` may be answered from anywhere: any member of a group, or
    // any host of a broadcast domain, when broadcast is enabled or the address is one of those.
    static bool AnySourceAnswers(boost::asio::ip::address const& destination, bool broadcast);
    // Records a datagram judged Stray or Cut; nothing for the other verdicts. Called without a
    // lock of the caller's, since a log sink may take a while or make a request itself.
    static void RecordRefused(Verdict verdict, std::size_t bytes,
                              boost::asio::ip::udp::endpoint const& source);

    // Drops the datagrams already in the receive queue of `socket`, which has no receive
    // outstanding, without blocking and at most a bounded number of them. False when more were
    // left: the queue is being flooded, and the caller moves to a fresh port rather than read on
    // for as long as the flood lasts. True for a closed socket.
    static bool DiscardQueued(boost::asio::ip::udp::socket& socket);

    // A socket for the move to a fresh port: close-on-exec from its creation and bound to
    // `localAddress` on a port the system picks; closed, with `error` set, when either fails.
    // The caller binds it before it lets the old one go, so that the system cannot hand out the
    // old port again meanwhile.
    static boost::asio::ip::udp::socket OpenFresh(boost::asio::io_context& service,
                                                  boost::asio::ip::address const& localAddress,
                                                  boost::system::error_code& error);
    // Records a move to a fresh port that failed for `reason`.
    static void RecordMoveFailure(std::string const& reason);
    // Moves `socket`, which holds the port `port` that the system picked and has no receive
    // outstanding, to another port on `localAddress` while keeping its descriptor and its receive
    // queue; `port` then names the new one. False, with the socket unchanged or on no port, when
    // that cannot be done: the caller then moves to a fresh socket instead.
    static bool ChangePortInPlace(boost::asio::ip::udp::socket& socket,
                                  boost::asio::ip::address const& localAddress,
                                  std::uint16_t& port);
};

}  // namespace Orva::Ipc
