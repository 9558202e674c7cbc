// The client engine behind IpcClient: event loop and I/O thread, sockets, the two drivers that run
// the operation table's entries (synchronous and asynchronous), subscriptions and event dispatch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include <HostCore.h>

#include "IpcClient.h"
#include "IpcClient/ClientAddresses.h"
#include "IpcClient/protocol/WireFormat.h"
#include "IpcClient/requests/AsyncRequests.h"
#include "IpcClient/requests/AsyncRun.h"
#include "IpcClient/requests/FairLock.h"
#include "IpcClient/requests/Operations.h"
#include "IpcClientOptions.h"
#include "IpcConfig.h"
#include "IpcEvent.h"
#include "UdpProtocol.h"
#include "UdpProtocol/RecordDeferral.h"
#include "UdpProtocol/RecordLimiter.h"
#include "UdpProtocol/ReplyWait.h"

namespace Orva::Ipc {

using HandlerTable = std::map<std::uint32_t, EventHandler>;

// Hands out the identifier for a new subscription and advances `nextHandlerId`. Skips 0 and
// identifiers still in the table, so that after the counter wraps an accepted subscription is
// neither reported as refused nor overwrites a live one.
std::uint32_t TakeSubscriptionId(std::uint32_t& nextHandlerId, HandlerTable const& handlers);

// The address of an event's sender as the parsed event carries it. Throws
// boost::asio::ip::bad_address_cast for a non-IPv4 endpoint.
QORSOCKADDR ToSockAddr(boost::asio::ip::udp::endpoint const& endpoint);

// Thread-safe: operations may be called from any application thread and from event handlers. How a
// request and an event travel through it, and where each rule lives: docs/DESIGN.md.
// Lock order: handlerMutex (a handler sending a request or stopping), then lifecycleMutex, then
// requestMutex, then responseMutex. The reply callback takes only responseMutex and, to start the
// next request, the request lock's own brief internal mutex; no lock of the transport is held
// while a handler runs. No record is written while requestMutex is held: the records of a request
// are kept until it has released the lock (see RequestLock), so that a log sink may forward them
// through any client. Stop waits for a running handler holding none of these locks.
class IpcClient::Impl final : public ClientRecordWriter
{
public:
    // `options.replyWait` (positive) bounds every request's wait for its reply; the others size
    // the asynchronous requests. `addresses` (checked by the caller) say where the server is and
    // where the sockets bind.
    Impl(int clientId, IpcClientOptions const& options = {}, ClientAddresses addresses = {});
    ~Impl();

    Impl(Impl const&) = delete;
    Impl& operator=(Impl const&) = delete;

    bool Start();
    bool Stop();

    // The synchronous driver: runs `operation` on the calling thread, one request at a time under
    // the request lock, and returns whether it succeeded. Refused at once, without a record, when
    // RefusesRequest.
    bool Run(Operation&& operation);
    // The asynchronous driver: starts `run` and returns at once; its callback gets the result
    // exactly once (see AsyncCallback for where). Refused with Rejected from a record of a record
    // of this client; quiet (no records of its own) from one record, so that a log sink
    // forwarding a record through the client cannot start a chain of failure records and
    // forwards.
    AsyncRequest Submit(std::shared_ptr<AsyncRun> const& run, AsyncOptions const& options);

    // Whether a request of the calling thread could never get its reply, or would loop through
    // the log sink: on the I/O thread of any client, which must stay free to deliver replies
    // (waiting there for another client's request lock could close a cycle through that
    // client's I/O thread); when the calling thread would wait for itself (WaitsForItself); or
    // inside a record of this client written inside another of its records (a sink forwarding
    // the failure of its own forward). Such a request is refused at once and without a record,
    // since the record would go through the same sink.
    bool RefusesRequest() const;
    // Writes the one record that tells an application why its synchronous request cannot be
    // served and what to do instead: `refused` (RefusesRequest) on an I/O thread; else before
    // Start or after Stop, where the request then fails with the usual records. Nothing inside a
    // record, or for a started client.
    void RecordWhyNotSent(bool refused) const;
    IpcClientState State() const { return state.load(std::memory_order_acquire); }

    std::uint32_t Subscribe(EventHandler const& handler);
    void Unsubscribe(std::uint32_t id);
    void ListenerReceiveCallback(std::string&& datagram,
                                 boost::asio::ip::udp::endpoint const& endpoint);
    // Answers "ERROR" to a datagram that was longer than the listener's buffer, undispatched.
    void ListenerCutCallback(std::size_t length, boost::asio::ip::udp::endpoint const& endpoint);
    void SenderReceiveCallback(std::string&& reply);

    // Writes a finished record of this client: kept while the calling thread holds a request
    // lock (see RequestLock), else written at once.
    void WriteClientRecord(QorLogLevel level, std::string_view message, std::string_view function,
                           int line) const override;

private:
    // The records of the clients that a thread is writing, innermost first. A log sink may
    // forward a record to the server through the same client; the frames let that client refuse
    // the request that such a forward would start from inside the record of a forward, which
    // would otherwise loop for as long as the requests fail.
    struct RecordFrame
    {
        Impl const* client;
        RecordFrame const* outer;
    };
    static thread_local RecordFrame const* innermostRecord;

    // A request whose thread waits in line for the request lock and which the I/O thread may
    // send on its behalf the moment the reply before it has been handed on, so that the next
    // exchange does not wait for two threads to wake. It lives on the requesting thread's stack
    // until its hold of the lock has ended.
    struct QueuedRequest
    {
        std::string const* framed = nullptr;
        ReplyWait wait;
        // The reply, once handed on: written by the reply callback while responseTarget points
        // here, read by the request's own thread once it has taken the pointer away.
        std::string response;
        bool inFlight = false;  // sent, its wait begun, by whichever thread
    };

    // Holds requestMutex and notes the holding thread, so that a request that this thread starts
    // meanwhile is refused instead of waiting for a lock it holds itself. The records written on
    // the thread meanwhile, the transport's included, are kept and written, as this client's,
    // once the lock has been released.
    class RequestLock
    {
    public:
        // With `queued`, the request may leave before this thread holds the lock (QueuedRequest).
        explicit RequestLock(Impl& engine, QueuedRequest* queued = nullptr);
        ~RequestLock();
        RequestLock(RequestLock const&) = delete;
        RequestLock& operator=(RequestLock const&) = delete;

        // Whether the calling thread holds `engine`'s request lock through one of these.
        static bool HeldByThisThread(Impl const& engine);

    private:
        Impl& engine;
        std::uint64_t hold = 0;
        std::optional<RecordDeferral> deferral;
        // The thread's request locks, innermost first: kept per thread, since a hold may pass
        // to the next thread while its own thread has not yet woken to it.
        RequestLock const* outer = nullptr;
        static thread_local RequestLock const* innermost;
    };

    // Whether the calling thread would wait for itself in a request or in Stop: it is this
    // client's I/O thread, which delivers the replies and which Stop joins, or it holds this
    // client's request lock.
    bool WaitsForItself() const;
    // Writes a record of this client now, as one of its records (see RecordFrame).
    void WriteRecord(QorLogLevel level, std::string_view message, std::string_view function,
                     std::string_view file, int line) const;

    // How deeply the calling thread is inside records of this client (see RecordFrame).
    int RecordDepth() const;
    // One request of the synchronous driver: sends `framed` under the request lock and judges how
    // it ended (JudgeRequest), with the request channel's records.
    RequestEnd Exchange(OperationRecords const& records, std::string const& framed,
                        bool waitForReply);
    // The same for a caller that already holds requestMutex; with `queued`, the request it holds
    // the lock for, which may have been sent already.
    RequestEnd ExchangeLocked(OperationRecords const& records, std::string const& framed,
                              bool waitForReply, QueuedRequest* queued = nullptr);
    // One step of the asynchronous driver: asks the entry of `run` what comes after `last` (null
    // at the start) and sends it through the pool, or completes the call.
    void Advance(std::shared_ptr<AsyncRun> const& run, RequestEnd* last);
    // Parses one event, offers it to the handlers and answers it.
    void Dispatch(std::string const& datagram, boost::asio::ip::udp::endpoint const& endpoint);
    // Dispatch's steps once the datagram has a record to be parsed into.
    void DispatchEvent(IpcEventData& event, std::string const& datagram,
                       boost::asio::ip::udp::endpoint const& endpoint);
    // Records an exception caught at a callback's boundary; `what` is null when it was no
    // std::exception.
    void RecordCallbackException(std::string_view function, char const* what) const;
    // Ends the event loop and joins the I/O thread, if one runs. Called with lifecycleMutex held.
    void StopEventLoop();
    // Records an exception that escaped the event loop; `what` is null when it was no
    // std::exception.
    void RecordEscapedException(char const* what) const;
    // Unregisters when registered and closes the sender, under the request lock, so that no
    // request goes out after the unregister; true when the sender closed.
    bool UnregisterAndCloseSender();
    // Runs `close`, the step `what` of Stop; true when it closed, else recorded, a throw too.
    template <typename Close>
    bool CloseRecorded(std::string_view what, Close&& close);

    // Where the sender's callback puts the next reply: the storage of the request in progress.
    void SetResponseTarget(std::string* target);
    // Forgets `target` unless another request's storage has taken its place.
    void ClearResponseTarget(std::string const* target);
    // On the I/O thread, while a reply of hold `hold` is being handed on: sends the first
    // waiter's request and passes the lock to it; false when that cannot be done.
    bool StartNextWaiter(std::uint64_t hold);

    // Writes "[<clientId>]" followed by the formatted text, when `level` is active.
    template <typename... Args>
    void Record(QorLogLevel level, std::string_view function, int line,
                fmt::format_string<Args...> format, Args&&... args) const;

    int clientId;
    std::chrono::milliseconds replyWait;
    ClientAddresses addresses;
    std::string serverText;  // "ADDRESS:PORT" of the server, for the records
    boost::asio::io_context ioContext;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> workGuard;
    std::thread ioThread;
    std::uint32_t nextHandlerId = 1;
    HandlerTable handlers;
    std::mutex handlerMutex;
    // The record that dispatch parses each event into, reused so that an event's name and
    // arguments find their storage from the one before (ParseEvent). Taken by one dispatch at a
    // time through `dispatchEventTaken`; another meanwhile parses into a record of its own.
    IpcEventData dispatchEvent{std::string_view{}, QORSOCKADDR{}};
    std::atomic<bool> dispatchEventTaken{false};
    // Guards `started` and `stopping` and serialises the setup of Start with the steps of Stop:
    // the I/O thread object, the work guard and the join allow one caller at a time, and a
    // handler may stop the client while the application starts or stops it.
    std::mutex lifecycleMutex;
    bool started = false;   // set by the first Start: the sockets and the loop serve one only
    bool stopping = false;  // set by the first Stop after Start
    // Follows `started` and `stopping`, for readers that take no lock.
    std::atomic<IpcClientState> state{IpcClientState::NotStarted};
    // Set by Stop as it begins; read by dispatch under handlerMutex before the handlers run.
    std::atomic<bool> dispatchEnded{false};
    // Handed over in arrival order, so that no thread of many waits for more than those before it.
    FairLock<QueuedRequest> requestMutex;
    // The I/O thread while it runs; an empty id otherwise. Written only by the thread it names,
    // so a thread that finds its own id knows.
    std::atomic<std::thread::id> ioThreadId{};
    UdpSender sender;
    // After the sender, whose destination it shares; ended by Stop before the sockets close.
    AsyncRequests asyncRequests;
    std::mutex responseMutex;               // guards responseTarget, and the write through it
    std::string* responseTarget = nullptr;  // the storage of the request whose reply comes next
    // Written under the request lock, so that a Stop that takes the lock after the register
    // request knows whether to unregister.
    std::atomic<bool> registered{false};
    // The rates of the records of what any local process may send the listener: answers, which
    // get no answer, and datagrams longer than its buffer. Their summaries name the client by
    // its id alone, since FlushAll may reach them from another client's Stop.
    std::shared_ptr<RecordLimiter> answerRecords;
    std::shared_ptr<RecordLimiter> cutEventRecords;
    // Last, so that it is destroyed first: its destructor joins the worker that runs the handlers,
    // and a handler still running then may reach every other member, through requests or Stop.
    UdpListener listener;
};

inline constexpr char const* EngineFile = "IpcClient";

template <typename... Args>
void IpcClient::Impl::Record(QorLogLevel level, std::string_view function, int line,
                             fmt::format_string<Args...> format, Args&&... args) const
{
    // The same form as an operation's records, so that the "[<id>]" prefix is written once.
    OperationRecords(*this, clientId, false)
        .Write(level, function, line, format, std::forward<Args>(args)...);
}

}  // namespace Orva::Ipc
