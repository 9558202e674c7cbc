// The machinery under the asynchronous requests of one client: the bounded pool of sockets, the
// waiting queue in arrival order, cancellation, Stop's ending of what is pending, and the delivery
// of completions.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "IpcAsync.h"
#include "UdpProtocol/UdpExchange.h"

namespace Orva::Ipc {

class AsyncRequests;

// How one exchange of a call ended, before the request channel has judged the reply.
struct ExchangeOutcome
{
    AsyncError error = AsyncError::None;  // None: sent, and answered when an answer was awaited
    std::string data;                     // the reply; the system's words for SendFailed
    bool nothingListened = false;  // NoAnswer at once: the system reported nothing listens there
    bool serverHeard = false;      // NoAnswer, though the server sent datagrams that answer nothing
};

// Shared by the calls and their owner, so that a handle which outlives the client finds it gone.
struct OwnerLink
{
    std::mutex mutex;
    AsyncRequests* owner = nullptr;  // guarded by mutex; cleared by the owner's destructor
};

// One asynchronous request of the application: one exchange at a time, several in a row for the
// operations made of several requests. Its exchanges end on the I/O thread, except that every
// exchange of a call refused at its start, or made after Shutdown, ends at once, on the calling
// thread. The driver's run of an operation is a call (AsyncRun), so that the call, its entry and
// its callback take one allocation.
class AsyncRequest::Call : public std::enable_shared_from_this<AsyncRequest::Call>
{
public:
    // Runs when an exchange of the call has ended; it starts the next one or finishes the call.
    // The call itself is handed to it, so that it needs to hold nothing more than fits in the
    // function's own room.
    using StepDone = std::function<void(Call& call, ExchangeOutcome&& outcome)>;

    Call() = default;
    Call(Call const&) = delete;
    Call& operator=(Call const&) = delete;

    // The datagram of the latest exchange, frame prefix included.
    std::string const& Datagram() const { return datagram; }
    // Whether the latest exchange waited for its reply.
    bool WaitsForReply() const { return waitForReply; }

    // The call forwards a record of its client (a log sink): its own failures are not recorded,
    // or every failure would be forwarded and fail again.
    bool quiet = false;

protected:
    ~Call() = default;

private:
    friend class AsyncRequests;
    friend class AsyncRequest;

    enum class Where
    {
        Nowhere,   // between exchanges, or finished
        Queue,     // waiting for a socket
        InFlight,  // on socket `slot`
    };

    std::shared_ptr<OwnerLink> ownerLink;
    // Set for a call that was not accepted; every exchange of it ends at once with this reason.
    AsyncError refusal = AsyncError::None;
    bool counted = false;   // holds one of the places that bound the calls in progress
    bool finished = false;  // its completion has been handed on
    std::string datagram;
    bool waitForReply = true;
    std::chrono::milliseconds wait{0};
    StepDone step;  // set while an exchange is pending
    Where where = Where::Nowhere;
    std::size_t slot = 0;
};

// Thread-safe where stated. `mutex` guards the pool, the queue, the calls' positions and every
// exchange, which any thread may start; the exchanges' completions take it on the I/O thread.
// Lock order: a call's ownerLink mutex, then `mutex`; neither is held while a step, a callback or the
// log sink runs.
class ORVA_IPC_LOCAL AsyncRequests
{
public:
    // `server` is where the requests go, from `source` (the client's own address); `poolSize`
    // sockets at most, opened as needed; at most `queueLimit` calls wait beyond them. Completions
    // go through `executor` when it is set. With `failFast`, a request to a server that is not
    // there ends at once with NoAnswer (see UdpExchange::End::Unreachable).
    AsyncRequests(boost::asio::io_context& service, boost::asio::ip::udp::endpoint server,
                  boost::asio::ip::address source, std::size_t poolSize, std::size_t queueLimit,
                  AsyncExecutor executor, bool failFast = false);
    // Requires that the I/O thread has ended (Stop) or never run.
    ~AsyncRequests();

    AsyncRequests(AsyncRequests const&) = delete;
    AsyncRequests& operator=(AsyncRequests const&) = delete;

    // Takes calls from now on; the I/O thread runs. Any thread, once.
    void Open();
    // Ends every call in progress with Stopped and closes every socket, on the I/O thread, and
    // returns once that is done; calls made afterwards are refused with Stopped. Does nothing
    // unless open. Any thread but the I/O thread.
    void Shutdown();

    // Takes `call`, new: accepted, or refused (NotStarted, Stopped, Busy) with every exchange of
    // it ending at once with that reason. Any thread.
    void Admit(AsyncRequest::Call& call);
    // Starts the next exchange of `call`, which has none pending: sends it from this thread when a
    // socket is free, else queues it. `done` runs exactly once: on the I/O thread, or before this
    // returns for a refused call and after Shutdown. Any thread.
    void Exchange(std::shared_ptr<AsyncRequest::Call> const& call, std::string datagram,
                  bool waitForReply, std::chrono::milliseconds wait,
                  AsyncRequest::Call::StepDone done);
    // Ends `call` with Cancelled, later, on the I/O thread, if it is still in progress. Any thread.
    void Cancel(std::shared_ptr<AsyncRequest::Call> const& call);
    // Releases the place of a call whose completion is being handed on; once per call. On the
    // thread its last exchange ended on.
    void Finish(AsyncRequest::Call& call);

    // The application's executor; empty when callbacks run where the call ended.
    AsyncExecutor const& Executor() const { return executor; }

private:
    enum class State
    {
        NotOpen,
        Open,
        Closed,
    };

    // Ends the calls asked to be cancelled; on the I/O thread.
    void CancelPending();
    // Starts queued calls on idle sockets, opening sockets up to the pool's size. With the lock.
    void Pump();
    // With the lock, which it releases while the call's step runs.
    void OnExchangeEnd(std::unique_lock<std::mutex>& lock, std::size_t slot, UdpExchange::End end,
                       std::string&& data);
    // Ends the pending exchange of `call` with `reason`; the call has left every list.
    static void EndStep(AsyncRequest::Call& call, ExchangeOutcome&& outcome);
    // Shutdown's work on the I/O thread.
    void StopAll();

    boost::asio::io_context& service;
    boost::asio::ip::udp::endpoint server;
    boost::asio::ip::address source;
    std::size_t poolSize;
    std::size_t queueLimit;
    AsyncExecutor executor;
    bool failFast;
    std::shared_ptr<OwnerLink> ownerLink = std::make_shared<OwnerLink>();

    std::mutex mutex;
    State state = State::NotOpen;
    std::shared_future<void> shutdownDone;                     // ready once Shutdown's work has run
    std::size_t outstanding = 0;                               // accepted calls not yet finished
    std::vector<std::shared_ptr<AsyncRequest::Call>> cancels;  // asked for, not yet done
    std::vector<std::shared_ptr<AsyncRequest::Call>> taken;    // being done; kept for capacity
    std::vector<std::unique_ptr<UdpExchange>> exchanges;
    std::vector<std::shared_ptr<AsyncRequest::Call>> inFlight;  // by slot
    std::deque<std::size_t> idle;                               // slots, the longest idle first
    std::deque<std::shared_ptr<AsyncRequest::Call>> queue;
};

}  // namespace Orva::Ipc
