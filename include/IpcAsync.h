// Asynchronous requests: the result each one completes with, the callback that receives it, the
// handle that cancels it, its own settings, and the executor that delivers completions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "OrvaIpcExport.h"

namespace Orva::Ipc {

// Why an asynchronous request failed; None for success.
enum class AsyncError : std::uint8_t
{
    None,        // success
    NotStarted,  // the client has not been started: nothing was sent
    Stopped,     // Stop ended the request, or came before it: its answer, if any, is not read
    Cancelled,   // AsyncRequest::Cancel ended the request: its answer, if any, is not read
    Busy,        // every socket of the client busy and its waiting queue full: nothing was sent
    Rejected,    // refused before sending: a key or value the protocol cannot carry, a line too
                 // long for one datagram, NetCfgEvent::None, or a call from a record of this
                 // client's own (a log sink forwarding through it); nothing was sent
    SendFailed,  // the system refused the datagram
    NoAnswer,    // no reply within the wait
    Refused,     // the server's reply is not a success; AsyncResult::reply holds its words
    Malformed,   // a reply that cannot be read: no values where they belong, or longer than the
                 // 1000-byte receive buffer
    ShortReply,  // fewer values than keys (none for an empty key set): nothing was read
};

// A short English text for `error`, e.g. "no answer"; for messages of the application's own.
ORVA_IPC_API char const* AsyncErrorText(AsyncError error);

// What every asynchronous request completes with.
struct AsyncStatus
{
    AsyncError error = AsyncError::None;  // None for success
    std::string reply;                    // the server's reply as received; empty when none came

    // Success.
    bool Ok() const { return error == AsyncError::None; }
    // Success.
    explicit operator bool() const { return Ok(); }
};

// The result of a request that reads `Value` (a value, a value map, a configuration record).
template <typename Value = void>
struct AsyncResult : AsyncStatus
{
    Value value{};  // what was read, when Ok()
};

// The result of a request that reads nothing.
template <>
struct AsyncResult<void> : AsyncStatus
{
};

// Receives the result of one request, exactly once: on the client's I/O thread, or through the
// client's executor when it has one (see IpcClientOptions::asyncExecutor). A request refused
// before it could be queued (NotStarted, Stopped after Stop, Busy, Rejected) completes before the
// call that made it returns, on the calling thread when there is no executor.
template <typename Value = void>
using AsyncCallback = std::function<void(AsyncResult<Value> result)>;

// Posts `work` to the application's event loop (a Boost.Asio io_context, a Qt or GLib loop): it
// must queue the work and return, and the loop runs it later, once. Called from the client's I/O
// thread and from threads that make requests.
using AsyncExecutor = std::function<void(std::function<void()> work)>;

// The settings of one asynchronous request.
struct AsyncOptions
{
    // How long the request waits for its reply once sent; 0: the client's reply wait. Time spent
    // waiting for a free socket does not count.
    std::chrono::milliseconds wait{0};
};

// Refers to one asynchronous request, so that it can be cancelled. Cheap to copy; it keeps neither
// the request nor the client alive, so it may outlive both. Thread-safe.
class ORVA_IPC_API AsyncRequest
{
public:
    // The state of a request inside the client.
    class ORVA_IPC_LOCAL Call;

    // Refers to no request: Cancel does nothing.
    AsyncRequest() = default;
    // Refers to `call`; made by the client.
    explicit AsyncRequest(std::weak_ptr<Call> call);

    // Asks the client to end the request with Cancelled; returns at once, from any thread, also
    // from a callback. A request already completing keeps its own result. The socket that the
    // request used moves to a fresh port, so its answer, should it still come, finds none; no
    // request socket of the process takes the port it left for as long as the request's wait
    // again (at least 1 s, at most 60 s). Once the request has completed, does nothing.
    void Cancel() const;

private:
    std::weak_ptr<Call> call;
};

namespace Detail {

// The callback that hands a result to `promise`. Of one type per result type, not per request,
// so that the operations with one result type share one callback's code.
template <typename Value>
AsyncCallback<Value> FulfilPromise(std::shared_ptr<std::promise<AsyncResult<Value>>> promise)
{
    return [promise = std::move(promise)](AsyncResult<Value> result) {
        promise->set_value(std::move(result));
    };
}

// Starts a request through `submit` (which takes the callback) and gives its result as a future.
template <typename Value, typename Submit>
std::future<AsyncResult<Value>> FutureOf(Submit&& submit)
{
    auto promise = std::make_shared<std::promise<AsyncResult<Value>>>();
    auto future = promise->get_future();
    std::forward<Submit>(submit)(FulfilPromise<Value>(std::move(promise)));
    return future;
}

}  // namespace Detail

}  // namespace Orva::Ipc
