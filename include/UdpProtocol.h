// UDP transport on Boost.Asio: the socket base, a sender that waits for the reply to each request,
// and a listener that hands each datagram to a worker thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "OrvaIpcExport.h"
#include "itl/ConsumerThreadQueue.h"

namespace Orva::Ipc {

// Receives one datagram: its bytes and its source. Runs on the thread named by the class that
// stores it; it may throw a std::exception, which is caught and logged at that boundary.
using DatagramCallback =
    std::function<void(std::string&& datagram, boost::asio::ip::udp::endpoint const& source)>;

// Sets the application's own options (SO_RCVBUF, IP_TOS, ...) on a socket of the library. Runs
// with the socket's lock held, on the thread that opens the socket: it must only configure the
// socket it is given, never call back into the object that owns it. What it throws leaves the
// call that opened the socket.
using SocketSetup = std::function<void(boost::asio::ip::udp::socket& socket)>;

// Owns one UDP socket, opened and bound by the constructor, a 1000-byte receive buffer, the stored
// callback and a receive time-out. Asynchronous work runs on the io_context passed in, on whatever
// thread runs it. Close is final: the socket is never reopened. Thread-safe for the calls the
// derived classes document; not copyable.
class ORVA_IPC_API UdpSocket
{
public:
    // Bytes of the receive buffer: a longer datagram is cut to this size.
    static constexpr std::size_t ReceiveBufferSize = 1000;

    // Binds to `address`:`port` when `bindToEndpoint` is set, else to 127.0.0.1 on a port the
    // system picks, keeping `address`:`port` as the default destination. An empty address means
    // 127.0.0.1. Throws boost::system::system_error when the text does not parse or bind fails.
    UdpSocket(boost::asio::io_context& service, std::string address, std::uint16_t port,
              bool bindToEndpoint);
    virtual ~UdpSocket();

    UdpSocket(UdpSocket const&) = delete;
    UdpSocket& operator=(UdpSocket const&) = delete;

    // Stores the callback and, when `timeout` > 0, the receive time-out. Returns false (keeping
    // the stored callback) when already open. Opens nothing: after Close the socket stays closed.
    virtual bool Open(DatagramCallback callback, std::chrono::milliseconds timeout);

    // Closes the socket for good; outstanding receives end with operation_aborted. Always true.
    virtual bool Close();

    // Open has succeeded and the socket has not been closed.
    bool IsOpen() const;

    std::string GetLocalIpAddress() const;  // the address text as passed in, possibly empty
    std::uint16_t GetPort() const;          // the port as passed in
    // The Asio socket, for options of one's own: the same object for the life of this one. A
    // UdpSender moves it to fresh descriptors, which start without such options: set them
    // through UdpSender::SetSocketSetup to keep them.
    boost::asio::ip::udp::socket& Socket() const;
    boost::asio::io_context& Service() const;          // the io_context passed in
    boost::asio::ip::udp::endpoint& Endpoint() const;  // bound address, or default destination
    unsigned char* RecBuf() const;  // the receive buffer, ReceiveBufferSize bytes
    std::chrono::milliseconds ReceiveTimeout() const;  // 15000 ms unless Open stored another
    DatagramCallback Callback() const;                 // a copy, safe to call while replaced

protected:
    class ORVA_IPC_LOCAL Impl;

    // For a derived class whose private state extends Impl; `impl` is never null.
    explicit UdpSocket(std::unique_ptr<Impl> impl);
    // The private state, for the derived classes.
    Impl& Internals() const;

private:
    std::unique_ptr<Impl> impl;
};

// Sends a datagram and waits on the caller's thread for the reply on the same socket, which it
// hands to the stored callback on the io_context's thread before Send returns. Callers serialise
// their Send calls; Open comes before the first Send.
//
// An answer reaches only the wait of the request it answers: after a request whose answers the
// sender no longer awaits (sent without waiting, or a wait that ended without its reply), the
// socket moves to a fresh port that the system picks, so that whatever arrives later for that
// request finds no socket; after a wait for one reply that got it, the socket changes port in place
// before the reply is handed on, so that a copy of it cannot reach the next request (one already on
// its way to the old port is dropped, as the receive reads where each datagram went). No request
// socket of the process takes a port left behind while an answer may reach it: 250 ms after an
// answer, as long as the wait again (1 s to 60 s) after the others; a Send that finds no other port
// fails with a record. Socket() stays the same object; only its local port and descriptor change.
// The multicast and broadcast options and the SetSocketSetup hook are applied to every fresh
// descriptor; options set directly through Socket() are not carried over.
class ORVA_IPC_API UdpSender : public UdpSocket
{
public:
    // The largest payload of one UDP datagram over IPv4.
    static constexpr std::size_t MaxDatagramSize = 65507;

    // Bound to 127.0.0.1 on a port the system picks; `address`:`port` is the default destination.
    UdpSender(boost::asio::io_context& service, std::string address, std::uint16_t port);
    // The same, bound to `sourceAddress` (empty: 127.0.0.1) instead, also after every move to a
    // fresh port: a peer that answers to a request's source address, as the server sends a
    // client's events to the address its register came from, then reaches that address.
    UdpSender(boost::asio::io_context& service, std::string address, std::uint16_t port,
              std::string const& sourceAddress);
    ~UdpSender() override;

    // Stores callback and time-out, then applies the multicast and broadcast options and the
    // socket setup. True when open afterwards (also when it already was; the new callback is then
    // dropped). Throws when an option is refused, the group text does not parse, the hop limit
    // exceeds 255 or the setup throws.
    bool Open(DatagramCallback callback, std::chrono::milliseconds timeout) override;

    // Sends `message` as one datagram to `destination`. Without `waitForReply`, or without a stored
    // callback, returns true once sent. Otherwise first discards datagrams already queued on the
    // socket (a bounded number; past it the socket moves to a fresh port), then blocks until a
    // reply has been handed to the callback or `timeout` (0: ReceiveTimeout()) has passed; returns
    // false when none came. A time-out too long for the clock to reach (up to
    // std::chrono::milliseconds::max()) waits without end. With `multipleReplies`, every reply
    // opens a fresh wait and the call returns true when a wait passes without one. For a unicast
    // destination only a datagram from exactly that address and port counts as a reply; others
    // are dropped and logged, and an empty datagram counts as none, so the wait goes on past both.
    // A reply longer than the receive buffer is not handed on: it is logged and the call returns
    // false at once. When the answers are no longer awaited (see the class comment), the socket
    // moves to a fresh port before Send returns. False when not open or nothing was sent; a
    // system error of the send throws boost::system::system_error.
    bool Send(std::string const& message, boost::asio::ip::udp::endpoint const& destination,
              std::chrono::milliseconds timeout, bool multipleReplies, bool waitForReply);
    // The same, to the default destination given at construction.
    bool Send(std::string const& message, std::chrono::milliseconds timeout, bool multipleReplies,
              bool waitForReply);

    // Completion of a reply receive for the wait in progress: hands the first `bytes` bytes of
    // the receive buffer to the callback and wakes the waiting Send; `bytes` beyond the buffer's
    // size mean a cut datagram, which is logged and ends the wait without a reply. Runs on the
    // io_context's thread while no receive is outstanding; Send's own receives complete by the
    // same steps. Catches and logs whatever the callback throws.
    void HandleReceiveFrom(boost::system::error_code const& error, std::size_t bytes);

    // Options applied by the next successful Open, and again on every move to a fresh port; set
    // them before Open, from the thread that opens. An empty group joins none; hops > 0 set the
    // multicast hop limit.
    void SetMulticast(std::string group, int hops);
    void SetBroadcast(bool enable);  // SO_BROADCAST on the next successful Open
    // The application's own options, set by `setup` after the sender's own ones on the socket that
    // the next successful Open configures and on every fresh descriptor after it, so that they
    // survive a move. Set it before Open, from the thread that opens. A setup that throws on a
    // move fails that move, which is logged and tried again before the next Send.
    void SetSocketSetup(SocketSetup setup);

private:
    class ORVA_IPC_LOCAL Impl;

    // The library's own engine begins a request's reply wait through it without blocking.
    friend class ReplyWait;

    // The private state, the socket's own included: the one way in, hiding UdpSocket's.
    ORVA_IPC_LOCAL Impl& Internals() const;
};

// Receives datagrams on its bound socket and hands each, with its source, to the stored callback
// on its own worker thread ("UdpListenerQueu"), one at a time in arrival order, so a slow callback
// never holds up reception. The callback may answer with Send.
//
// The queue to the worker holds at most MaxQueuedMessages datagrams (each at most the 1000 bytes
// of the buffer, so at most about 256 KB of data). When it is full the listener stops taking
// datagrams off the socket and leaves them to the kernel's bounded receive buffer, which drops
// what does not fit; the worker re-arms the receive once the queue is down to
// ResumeQueuedMessages. One level-3 record marks each such episode, which ends when the queue
// has drained. A datagram longer than the buffer is never delivered as data: it goes, in its
// place in the arrival order, to the optional cut-datagram callback instead.
// Exceptions of any kind from the callbacks are caught and recorded at the worker's boundary.
class ORVA_IPC_API UdpListener : public UdpSocket
{
public:
    // At most this many datagrams wait for the worker; past it the listener leaves datagrams to
    // the kernel's buffer until the worker is down to ResumeQueuedMessages.
    static constexpr std::size_t MaxQueuedMessages = 256;
    static constexpr std::size_t ResumeQueuedMessages = 64;  // receiving resumes at this many

    // One received datagram, as queued for the worker.
    struct IncomingMessage
    {
        std::string message;                      // at most 1000 bytes; empty when cut
        boost::asio::ip::udp::endpoint endpoint;  // the datagram's source
        std::size_t cutLength = 0;  // the length of a datagram longer than the buffer, else 0
    };

    // Told, on the worker thread, of a datagram that did not fit the buffer: its length as the
    // system reports it (more than 1000), and its source. The datagram's bytes are not kept.
    using CutDatagramCallback =
        std::function<void(std::size_t length, boost::asio::ip::udp::endpoint const& source)>;

    // Bound to `address`:`port` at once; throws when the port is taken or the text does not parse.
    UdpListener(boost::asio::io_context& service, std::string address, std::uint16_t port,
                bool broadcast);
    // The same, joining `multicastGroup` (with hop limit `multicastHops` when > 0) at Start.
    UdpListener(boost::asio::io_context& service, std::string address, std::uint16_t port,
                std::string multicastGroup, int multicastHops);
    // Stops (see Stop), then joins the worker. Never destroy it from one of its own callbacks.
    ~UdpListener() override;

    // Stores the callbacks, applies the options and starts receiving. Always true; a failure is
    // logged and may leave the listener open without receiving. Does nothing when already open.
    // Without `onCut`, a datagram longer than the buffer is only recorded.
    bool Start(DatagramCallback callback, std::chrono::milliseconds timeout);
    // The same, telling `onCut` of each datagram longer than the buffer.
    bool Start(DatagramCallback callback, std::chrono::milliseconds timeout,
               CutDatagramCallback onCut);

    // Arms one receive, when the socket is open.
    void StartReceive();

    // Completion of a receive; runs on the io_context's thread, queues the datagram and re-arms,
    // unless the queue is full.
    void HandleReceive(boost::system::error_code const& error, std::size_t bytes);

    // Consumer of the queue; runs on the worker thread.
    void OnMessage(IncomingMessage&& message) const;

    // Sends one datagram from this socket; false (logged) when closed or nothing was sent.
    bool Send(std::string const& reply, boost::asio::ip::udp::endpoint const& destination) const;

    // Ends dispatch and closes the socket for good: the datagrams still queued are dropped
    // unanswered (one level-3 record gives their number) and no callback starts afterwards. From
    // any thread but the worker it first waits for a callback in progress to finish, so that what
    // the callback sends still leaves; from inside a callback it cannot wait for that callback and
    // closes at once. Always true; a failing close throws. The worker thread itself is joined by
    // the destructor.
    bool Stop();
    // The first step of Stop alone: ends dispatch at once (nothing more is queued or started,
    // what is queued is dropped unanswered and counted in Stop's record), without closing the
    // socket or waiting for a callback in progress. For an owner that must stop dispatch before
    // other work of its own shutdown; Stop must still follow. Any thread.
    void Halt();

private:
    class ORVA_IPC_LOCAL Impl;

    // The private state, the socket's own included: the one way in, hiding UdpSocket's.
    ORVA_IPC_LOCAL Impl& Internals() const;

    std::string multicastGroup;
    int multicastHops = 1;
    bool broadcast = false;
    boost::asio::ip::udp::endpoint remoteEndpoint;
    qor::itl::ConsumerThreadQueue<IncomingMessage> queue;
};

}  // namespace Orva::Ipc
