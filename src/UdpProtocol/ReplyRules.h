// The rules by which a socket that sends requests takes their replies, and the records of what it
// refuses: one home for the synchronous sender and the asynchronous requests' sockets alike.
#pragma once

#include <sys/socket.h>

#include <chrono>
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
        Stale,   // sent to a port that the socket has left: a copy of an earlier answer, dropped
        Gone,    // taken off the queue by a discard meanwhile: nothing to judge, the wait goes on
        Cut,     // the destination's reply, longer than the receive buffer: the request fails
    };

    // The flags of every reply receive. MSG_TRUNC makes the receive report a datagram's real
    // length, also when only the buffer's worth of it was read; without it a longer datagram
    // would pass for a whole one. MSG_PEEK leaves the datagram in the queue for TakePeeked, which
    // reads the port that it was sent to.
    static constexpr int ReceiveFlags = MSG_TRUNC | MSG_PEEK;

    // Takes the datagram that a receive with ReceiveFlags on `socket` completed with off its
    // queue, with the port it was addressed to, and judges it as Judge does. Gone when the queue
    // no longer held it; Failed, with the datagram left there, on an error of the system, after
    // which reading on could meet it again and again. The caller guards the socket.
    static Verdict TakeAndJudge(boost::asio::ip::udp::socket& socket,
                                boost::system::error_code const& error, std::size_t bytes,
                                boost::asio::ip::udp::endpoint const& source,
                                boost::asio::ip::udp::endpoint const& destination,
                                std::uint16_t port, bool anySource);

    // Judges a receive that completed with `error` after `bytes` from `source`, addressed to port
    // `sentTo` (0: not known), for a request sent to `destination` from port `port`. The source
    // is judged first, so that another process cannot end a wait, not even with an empty or an
    // oversized datagram; with `anySource` every source may answer.
    static Verdict Judge(boost::system::error_code const& error, std::size_t bytes,
                         boost::asio::ip::udp::endpoint const& source, std::uint16_t sentTo,
                         boost::asio::ip::udp::endpoint const& destination, std::uint16_t port,
                         bool anySource);
    // Whether a request to `destination` may be answered from anywhere: any member of a group, or
    // any host of a broadcast domain, when broadcast is enabled or the address is one of those.
    static bool AnySourceAnswers(boost::asio::ip::address const& destination, bool broadcast);
    // Records a datagram judged Stray, Cut or Empty; nothing for the other verdicts. Any local
    // process can send them, so each kind is kept within a few records a second (RecordLimiter,
    // whose summary timer runs on `service`). Called without a lock of the caller's, since a log
    // sink may take a while or make a request itself.
    static void RecordRefused(Verdict verdict, std::size_t bytes,
                              boost::asio::ip::udp::endpoint const& source,
                              boost::asio::io_context* service);

    // Drops the datagrams already in the receive queue of `socket`, which has no receive
    // outstanding, without blocking and at most a bounded number of them. False when more were
    // left: the queue is being flooded, and the caller moves to a fresh port rather than read on
    // for as long as the flood lasts. True for a closed socket.
    static bool DiscardQueued(boost::asio::ip::udp::socket& socket);

    // How long a port that a request socket left stays refused to every request socket of this
    // process, so that an answer still on its way to it cannot become another request's:
    // after an answer, for a copy of it (servers repeat an answer right behind the first one);
    // after a wait that ended without its answer, a cancel or a send without a wait, for the
    // answer itself, as long as the request's wait again, at least ShortestQuarantine and at
    // most LongestQuarantine.
    static constexpr std::chrono::milliseconds DuplicateWindow{250};
    static constexpr std::chrono::milliseconds ShortestQuarantine{1000};
    static constexpr std::chrono::milliseconds LongestQuarantine{60000};
    // The window for the port of a request that waited `wait` (0 or more) for its answer.
    static std::chrono::milliseconds QuarantineFor(std::chrono::milliseconds wait);
    // How many ports the system may offer in a row, all refused, before a fresh port is given up.
    static constexpr int FreshPortTries = 16;

    // Notes, process-wide, that a request socket left `port` and that an answer may reach it for
    // `window` from now. One entry per port number, kept lock-free; a later window never
    // shortens an earlier one. Any thread.
    static void Retire(std::uint16_t port, std::chrono::milliseconds window);
    // Whether `port` is within the window of its retirement. Any thread.
    static bool Retired(std::uint16_t port);
    // The local port of `socket`; 0 when it has none.
    static std::uint16_t PortOf(boost::asio::ip::udp::socket const& socket);

    // A socket for the move to a fresh port: close-on-exec from its creation and bound to
    // `localAddress` on a port the system picks that no request socket of this process has
    // retired within its window; closed, with `error` set, when the socket or its bind fails, or
    // when FreshPortTries ports in a row were all retired (address_in_use). The caller binds it
    // before it lets the old one go, so that the system cannot hand out the old port again
    // meanwhile.
    static boost::asio::ip::udp::socket OpenFresh(boost::asio::io_context& service,
                                                  boost::asio::ip::address const& localAddress,
                                                  boost::system::error_code& error);
    // Records a move to a fresh port that failed for `reason`.
    static void RecordMoveFailure(std::string const& reason);
    // Moves `socket`, which holds the port `port` that the system picked and has no receive
    // outstanding, to another port on `localAddress` while keeping its descriptor and its receive
    // queue; `port` then names the new one, and the old one is retired for `window`. From then
    // on the socket reports the port that each datagram was sent to, so that a datagram still
    // addressed to the old one is judged Stale wherever in the queue it lands. False, with the
    // socket unchanged, on no port or on a port retired by this process, when that cannot be
    // done: the caller then moves to a fresh socket instead.
    static bool ChangePortInPlace(boost::asio::ip::udp::socket& socket,
                                  boost::asio::ip::address const& localAddress, std::uint16_t& port,
                                  std::chrono::milliseconds window);
};

}  // namespace Orva::Ipc
