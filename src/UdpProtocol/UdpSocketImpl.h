// The state behind a UdpSocket, shared by the sender and the listener, and the helpers they use to
// touch the Asio socket from several threads at once.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <HostCore.h>

#include "UdpProtocol.h"
#include "UdpProtocol/RecordDeferral.h"
#include "UdpProtocol/RetiredSockets.h"

namespace Orva::Ipc {

// The end of a wait of `timeout` from `now`. A wait too long for the clock's range (the largest
// millisecond count reaches far beyond it) ends at the clock's last instant instead of wrapping
// round to a deadline in the past, which would end every wait at once.
inline std::chrono::steady_clock::time_point
DeadlineAfter(std::chrono::steady_clock::time_point now, std::chrono::milliseconds timeout)
{
    auto const room = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::time_point::max() - now);
    if (timeout >= room)
        return std::chrono::steady_clock::time_point::max();
    return now + timeout;
}

// Room for the one receive a socket has outstanding at a time. Asio recycles the memory of an
// operation started on the io_context's own thread, but a reply receive is armed on the caller's
// thread, where it would otherwise cost an allocation per request. Larger operations, or a second
// one while the room is taken, fall back to the heap.
class HandlerMemory
{
public:
    void* Allocate(std::size_t size)
    {
        if (size <= sizeof storage && !inUse.exchange(true, std::memory_order_acquire))
            return storage;
        return ::operator new(size);
    }

    void Deallocate(void* memory)
    {
        if (memory == storage)
            inUse.store(false, std::memory_order_release);
        else
            ::operator delete(memory);
    }

private:
    alignas(std::max_align_t) unsigned char storage[256];
    std::atomic<bool> inUse{false};
};

// The allocator Asio finds on a handler that carries HandlerMemory.
template <typename T>
class HandlerAllocator
{
public:
    using value_type = T;

    explicit HandlerAllocator(HandlerMemory& memory) : memory(&memory) {}
    template <typename U>
    HandlerAllocator(HandlerAllocator<U> const& other) noexcept : memory(other.memory)
    {
    }

    T* allocate(std::size_t count) { return static_cast<T*>(memory->Allocate(sizeof(T) * count)); }
    void deallocate(T* pointer, std::size_t) { memory->Deallocate(pointer); }

    template <typename U>
    bool operator==(HandlerAllocator<U> const& other) const noexcept
    {
        return memory == other.memory;
    }
    template <typename U>
    bool operator!=(HandlerAllocator<U> const& other) const noexcept
    {
        return memory != other.memory;
    }

private:
    template <typename>
    friend class HandlerAllocator;
    HandlerMemory* memory;
};

// A completion handler whose operation lives in `memory`. The memory must outlive every copy of
// the handler: it sits in the CompletionGate, which each handler holds by shared pointer.
template <typename Function>
class AllocatingHandler
{
public:
    using allocator_type = HandlerAllocator<char>;

    AllocatingHandler(HandlerMemory& memory, Function function)
        : memory(memory), function(std::move(function))
    {
    }
    allocator_type get_allocator() const noexcept { return allocator_type(memory); }

    template <typename... Args>
    void operator()(Args&&... args)
    {
        function(std::forward<Args>(args)...);
    }

private:
    HandlerMemory& memory;
    Function function;
};

// Lets a completion handler that runs after its socket object has been destroyed find that out
// instead of touching freed memory. Handlers hold the gate by shared pointer and pass through it;
// the owner shuts it in its destructor, which waits for a handler that is inside to leave.
// An object must therefore not be destroyed from one of its own completions or callbacks.
class CompletionGate
{
public:
    // Holds the gate open for one handler; false when the owner has gone.
    class Pass
    {
    public:
        explicit Pass(CompletionGate& gate) : gate(gate), entered(gate.Enter()) {}
        ~Pass()
        {
            if (entered)
                gate.Leave();
        }
        Pass(Pass const&) = delete;
        Pass& operator=(Pass const&) = delete;
        explicit operator bool() const { return entered; }

    private:
        CompletionGate& gate;
        bool entered;
    };

    // Blocks until no handler is inside; afterwards none gets in.
    void Shut()
    {
        std::unique_lock lock(mutex);
        open = false;
        idle.wait(lock, [this] { return inside == 0; });
    }

private:
    bool Enter()
    {
        std::lock_guard lock(mutex);
        if (!open)
            return false;
        ++inside;
        return true;
    }

    void Leave()
    {
        std::lock_guard lock(mutex);
        if (--inside == 0)
            idle.notify_all();
    }

    std::mutex mutex;
    std::condition_variable idle;
    bool open = true;
    unsigned inside = 0;

public:
    // The operation memory of the socket's outstanding receive; here because every handler keeps
    // the gate alive, also one that Asio destroys without running it.
    HandlerMemory receiveMemory;
};

// The address `text` names; the empty text means 127.0.0.1. Throws boost::system::system_error
// when it does not parse.
boost::asio::ip::address ParseAddress(std::string const& text);

// Gives the closed `socket` a new descriptor for `protocol` that is close-on-exec from its
// creation, so that no child the application starts, even from another thread at that moment,
// inherits it. Every socket of the library is opened here; the caller binds it. On failure the
// socket stays closed and `error` says why.
void OpenCloseOnExec(boost::asio::ip::udp::socket& socket, boost::asio::ip::udp const& protocol,
                     boost::system::error_code& error);

class UdpSocket::Impl
{
public:
    // With `bindToEndpoint` false the socket binds to `sourceAddress` on a port the system picks.
    Impl(boost::asio::io_context& service, std::string address, std::uint16_t port,
         bool bindToEndpoint,
         boost::asio::ip::address sourceAddress = boost::asio::ip::address_v4::loopback());
    virtual ~Impl();

    Impl(Impl const&) = delete;
    Impl& operator=(Impl const&) = delete;

    // The socket is open; false once closed.
    bool SocketIsOpen() const;

    // Applies the broadcast and multicast options and the application's setup (see
    // ApplySocketOptions) under the socket lock; does nothing once the socket has been closed,
    // since there is nothing left to configure.
    void ApplyOptions(std::string const& multicastGroup, int multicastHops, bool broadcast,
                      SocketSetup const& setup = {});

    // Sends one datagram under the socket lock. False, with a record, when the socket has been
    // closed or nothing was written; a system error of the send throws
    // boost::system::system_error.
    bool SendDatagram(std::string const& datagram,
                      boost::asio::ip::udp::endpoint const& destination);

    std::array<unsigned char, ReceiveBufferSize> recBuf{};
    std::chrono::milliseconds receiveTimeout{15000};
    DatagramCallback pfnCallback;
    std::atomic<bool> opened{false};
    std::string address;
    std::uint16_t port;
    boost::asio::io_context& service;
    boost::asio::ip::udp::endpoint endpoint;
    // Where an unbound socket sends from, also after the sender moves it to a fresh port.
    boost::asio::ip::address sourceAddress;
    boost::asio::ip::udp::socket socket;

    // Lock order: the sender's replyMutex, then socketMutex. callbackMutex and the gate's mutex are
    // leaves: nothing else is locked while one of them is held. No lock is held while a stored
    // callback or the log sink runs.
    //
    // socketMutex guards every use of `socket` from outside its completion handlers (send_to,
    // starting a receive, cancel, close, is_open, reading the receive queue directly): Asio socket
    // objects are not safe for concurrent use, and Close may come from any thread. A send, the
    // open check, the arming of the listener's receive and of the sender's wait take it shared:
    // they only read the socket object once its first receive has set it non-blocking, and an
    // event's answer, sent on the worker, must not hold up the I/O thread re-arming the receive
    // for the next event, nor a caller's send the I/O thread re-arming the sender's wait.
    // Everything that changes the socket takes it exclusively.
    mutable std::shared_mutex socketMutex;
    // The descriptors left for fresh ones while an answer may still reach them; guarded by
    // socketMutex. Only a sender has any.
    RetiredSockets retired{service};
    // Guards pfnCallback and receiveTimeout, which Open may replace while other threads read them.
    mutable std::mutex callbackMutex;
    // Held by every completion handler of this socket; see CompletionGate.
    std::shared_ptr<CompletionGate> gate = std::make_shared<CompletionGate>();
};

// Writes a failure record of the UDP classes, or keeps it while the thread defers its records
// (see RecordDeferral). `function` is a literal. `text` is a string or a function returning one;
// a function is only called when failures are being recorded, so no text is built in vain.
template <typename Text>
void LogFailure(std::string_view function, int line, Text&& text)
{
    if (!QorLoggingStateIsActive(QorLogLevelError))
        return;
    if constexpr (std::is_invocable_v<Text>)
        RecordDeferral::Write(QorLogLevelError, text(), function, "UdpProtocol", line);
    else
        RecordDeferral::Write(QorLogLevelError, text, function, "UdpProtocol", line);
}

// The record of an exception caught at a thread's boundary (see GuardBoundary): `prefix`
// followed by the exception's text, or `unknown` when it was no std::exception.
inline void LogCaught(std::string_view function, int line, char const* prefix, char const* unknown,
                      char const* what)
{
    if (what == nullptr)
        LogFailure(function, line, unknown);
    else
        LogFailure(function, line, [&] { return prefix + std::string(what); });
}

}  // namespace Orva::Ipc
