// What the asynchronous driver runs: an entry of the operation table together with the callback
// that receives its result, in one allocation.
#pragma once

#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

#include "IpcAsync.h"
#include "IpcClient/requests/AsyncRequests.h"
#include "IpcClient/requests/Operations.h"
#include "OrvaIpcExport.h"
#include "UdpProtocol/BoundaryGuard.h"

namespace Orva::Ipc {

// Records an exception that an application's completion callback threw, as a record of client
// `clientId`; `what` is null when it was no std::exception.
ORVA_IPC_LOCAL void RecordCompletionException(int clientId, char const* what) noexcept;

// Runs `done(result)`; whatever it throws stops here, since it would otherwise end the I/O
// thread's loop in the middle of the pool's work, or the application's own loop.
template <typename Value>
void InvokeCompletion(int clientId, AsyncCallback<Value>& done,
                      AsyncResult<Value>&& result) noexcept
{
    GuardBoundary([&] { done(std::move(result)); },
                  [clientId](char const* what) { RecordCompletionException(clientId, what); });
}

// The work that runs `done(result)` on an application's executor, holding everything it needs, so
// that it may run after the client has gone. Of one type per result type, not per operation, so
// that the operations with one result type share its code.
template <typename Value>
auto CompletionWork(int clientId, AsyncCallback<Value>&& done, AsyncResult<Value>&& result)
{
    return [clientId, done = std::move(done), result = std::move(result)]() mutable {
        InvokeCompletion(clientId, done, std::move(result));
    };
}

// One asynchronous operation in progress: the pool's call, its entry, and what becomes of its
// result.
class ORVA_IPC_LOCAL AsyncRun : public AsyncRequest::Call
{
public:
    virtual ~AsyncRun() = default;

    virtual Operation& Steps() = 0;
    // Hands the entry's result to the application's callback: through `executor` when it is set,
    // else here. Once.
    virtual void Complete(AsyncExecutor const& executor, int clientId) = 0;

    // How long each request of the operation waits for its reply; set by the driver.
    std::chrono::milliseconds replyWait{0};
};

template <typename Op>
class ORVA_IPC_LOCAL AsyncRunOf final : public AsyncRun
{
public:
    using Value = typename Op::ValueType;

    template <typename... Args>
    explicit AsyncRunOf(AsyncCallback<Value>&& done, Args&&... args)
        : entry(std::forward<Args>(args)...), done(std::move(done))
    {
    }

    Operation& Steps() override { return entry; }

    void Complete(AsyncExecutor const& executor, int clientId) override
    {
        if (!done)
            return;
        AsyncResult<Value> result;
        static_cast<AsyncStatus&>(result) = std::move(entry.status);
        if constexpr (!std::is_void_v<Value>)
            result.value = std::move(entry.value);
        if (!executor) {
            InvokeCompletion(clientId, done, std::move(result));
            return;
        }
        auto work = CompletionWork(clientId, std::move(done), std::move(result));
        try {
            executor(work);
        } catch (...) {
            // An executor that cannot take the work (its loop has gone) would lose the
            // completion; it runs here instead, so that it still comes exactly once.
            work();
        }
    }

private:
    Op entry;
    AsyncCallback<Value> done;
};

// The entry `Op` made from `args`, whose result goes to `done`. The entry's first step runs
// before the driver's Submit returns, so it may refer to the caller's arguments until then.
template <typename Op, typename... Args>
std::shared_ptr<AsyncRun> MakeAsyncRun(AsyncCallback<typename Op::ValueType>&& done, Args&&... args)
{
    return std::make_shared<AsyncRunOf<Op>>(std::move(done), std::forward<Args>(args)...);
}

}  // namespace Orva::Ipc
