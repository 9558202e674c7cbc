// The rules by which a socket that sends requests takes their replies, and the records of what it
// refuses: one home for the synchronous sender and the asynchronous requests' sockets alike.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace Orva::Ipc {

// The record of the ports that request sockets of this process left, by port number, each with
// the end of its window on a 32-bit millisecond clock; lock-free, any thread. The clock wraps after
// 49.7 days, and a device runs for months: a port counts as retired only while the end of its
// window lies ahead of the clock by at most the longest window, so an entry left behind long ago
// (an entry is cleared only when it is seen passed) cannot count again once the clock has gone
// half or most of the way round. What remains is a span of at most the longest window, once per
// turn of the clock, in which a port nobody asked about meanwhile is passed by: never one taken
// wrongly. The clock is the caller's, so that tests can set it at and across the wraps.
class RetiredPorts
{
public:
    using Clock = std::uint32_t (*)();
    // The milliseconds of the monotonic clock, in 32 bits: the process-wide record's clock.
    static std::uint32_t SteadyTick();

    // Every entry starts as never retired. Without a clock the record reads SteadyTick: the
    // process-wide record then has no byte set, so it lies in .bss, not in the library's file,
    // and no page of it is touched until used.
    constexpr explicit RetiredPorts(Clock clock = nullptr) noexcept : clock(clock), until{} {}

    // Notes that `port` is left for `window` (at most `longest`) from now; a later window never
    // shortens an earlier one still running.
    void Retire(std::uint16_t port, std::chrono::milliseconds window,
                std::chrono::milliseconds longest);
    // Whether `port` is within the window of its retirement.
    bool Retired(std::uint16_t port, std::chrono::milliseconds longest);

private:
    std::uint32_t Now() const { return clock != nullptr ? clock() : SteadyTick(); }

    Clock clock;
    // 0 for never retired: 256 KB at most, of which the system's usual range of ephemeral ports
    // covers less than half.
    std::atomic<std::uint32_t> until[65536];
};

// What a reply may be, and what becomes of a socket once its answers are no longer awaited.
// Every request socket of the library keeps these rules, so that a reply counts, or is refused
// and recorded, the same way whichever path sent the request. Stateless; any thread. The socket
// arguments are guarded by their caller.
//
// The road of a reply: a request socket keeps one wait for readability armed (the sender:
// AwaitReadable, ReadableWait.h, so no read is tried before there is one to make; the pooled
// exchange: a ReplyRead, which the reactor performs itself; both re-armed after a wake-up without
// a system call, as ReactorAccess.h explains), reads each datagram with its real length, its
// source and the port it was sent to (ReadDatagram, one recvmsg; the ReplyRead's one recvmmsg),
// and hands those facts to Decide.
// Because every datagram is judged by the port it was sent to, a copy of an earlier answer is
// told apart wherever it lies in the queue, and nothing needs draining before a request;
// datagrams read with no wait open are dropped at once, and a socket that reads too many of them
// between requests counts as flooded and moves at the next one.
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
        Cut,     // the destination's reply, longer than the receive buffer: the request fails
    };

    // What a request socket does with what a reply receive brought.
    enum class Action
    {
        Deliver,  // hand the reply on: its wait ends
        WaitOn,   // no answer to this wait: it goes on, and the next datagram is read
        Fail,     // the request fails at once (a cut reply); the socket then moves on
        Nothing,  // the receive failed, or no wait is open: nothing is handed on
    };
    // The facts of one completed receive: how it ended, what it read, from where and to which
    // port (0: not reported), and the request whose wait it serves.
    struct Facts
    {
        boost::system::error_code error;
        std::size_t bytes = 0;
        boost::asio::ip::udp::endpoint source;
        std::uint16_t sentTo = 0;
        boost::asio::ip::udp::endpoint destination;  // of the request
        std::uint16_t port = 0;  // the socket's own now; 0 before its first change in place
        bool anySource = false;  // see AnySourceAnswers
        bool waitOpen = false;   // a wait is in progress for this receive
    };
    struct Step
    {
        Verdict verdict;
        Action action;
        bool record;  // written by RecordRefused, without the caller's locks
    };
    // The one step every request socket takes for a receive: the verdict (see Judge) and what
    // follows from it. Pure; the sender and the pooled exchange both act on it.
    static Step Decide(Facts const& facts);

    // Reads the next datagram off `socket` without blocking, in one call, into `buffer`, with its
    // source and, on a socket that reports destinations, the port it was sent to. Sets `error`
    // (would_block when the queue is empty); `bytes` is the datagram's real length, also when
    // longer than `size`. The caller guards the socket.
    static void ReadDatagram(boost::asio::ip::udp::socket& socket, unsigned char* buffer,
                             std::size_t size, Facts& facts);
    // The port a datagram read with `message` was sent to, from its control data; 0 when not told.
    static std::uint16_t SentTo(msghdr& message);
    // Asks the system to report, with each datagram read from `socket`, the port it was sent to:
    // once per descriptor. False where it cannot (an emulator may not), or for IPv6.
    static bool ReportDestinations(boost::asio::ip::udp::socket& socket);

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
    // `reported` tells whether the fresh socket reports destinations (see ReportDestinations).
    static boost::asio::ip::udp::socket OpenFresh(boost::asio::io_context& service,
                                                  boost::asio::ip::address const& localAddress,
                                                  boost::system::error_code& error,
                                                  bool* reported = nullptr);
    // Records a move to a fresh port that failed for `reason`.
    static void RecordMoveFailure(std::string const& reason);
    // Moves `socket`, which holds the port `port` that the system picked and has no receive
    // outstanding, to another port on `localAddress` while keeping its descriptor and its receive
    // queue; `port` then names the new one, and the old one is retired for `window`. Only for a
    // socket that reports destinations, so that a datagram still addressed to the old port is
    // judged Stale wherever in the queue it lands. Three calls, the fewest that leave a port
    // and learn the next one the system picks. False, with the
    // socket unchanged, on no port or on a port retired by this process, when that cannot be
    // done: the caller then moves to a fresh socket instead.
    static bool ChangePortInPlace(boost::asio::ip::udp::socket& socket,
                                  boost::asio::ip::address const& localAddress, std::uint16_t& port,
                                  std::chrono::milliseconds window);
};

}  // namespace Orva::Ipc
