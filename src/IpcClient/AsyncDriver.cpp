// The asynchronous driver: an operation's requests one after another through the pool of the
// asynchronous requests, each step taken where the exchange before it ended.
#include "IpcClient/requests/AsyncRun.h"

#include <utility>

#include "IpcClient/IpcClientImpl.h"

namespace Orva::Ipc {

void RecordCompletionException(int clientId, char const* what) noexcept
{
    try {
        if (QorLoggingStateIsActive(QorLogLevelError))
            QorLog(QorLogLevelError,
                   fmt::format("[{}] Exception from an asynchronous request's callback: {}",
                               clientId, what != nullptr ? what : "not a std::exception"),
                   "AsyncCallback", EngineFile, __LINE__);
    } catch (...) {
        // The record itself failed; the callback's thread goes on regardless.
    }
}

AsyncRequest IpcClient::Impl::Submit(std::shared_ptr<AsyncRun> const& run,
                                     AsyncOptions const& options)
{
    int const depth = RecordDepth();
    if (depth >= 2) {
        run->Steps().status.error = AsyncError::Rejected;
        run->Complete(asyncRequests.Executor(), clientId);
        return {};
    }
    asyncRequests.Admit(*run);
    run->quiet = depth == 1;
    run->replyWait = options.wait > std::chrono::milliseconds::zero() ? options.wait : replyWait;
    Advance(run, nullptr);
    return AsyncRequest(run);
}

void IpcClient::Impl::Advance(std::shared_ptr<AsyncRun> const& run, RequestEnd* last)
{
    OperationRecords const records(*this, clientId, run->quiet);
    OperationRequest request;
    if (!run->Steps().Advance(records, last, request)) {
        // Released first, so that a callback making the next request finds the place free.
        asyncRequests.Finish(*run);
        run->Complete(asyncRequests.Executor(), clientId);
        return;
    }
    if (!FitsOneDatagram(records, request.framed)) {
        RequestEnd refused{AsyncError::Rejected, {}};
        Advance(run, &refused);
        return;
    }
    // The step holds only the engine: the call is handed to it, and is the run.
    asyncRequests.Exchange(
        run, std::move(request.framed), request.waitForReply, run->replyWait,
        [this](AsyncRequest::Call& call, ExchangeOutcome&& outcome) {
            auto& run = static_cast<AsyncRun&>(call);
            OperationRecords const records(*this, clientId, run.quiet);
            MissedReply const missed{serverText, run.replyWait, outcome.nothingListened,
                                     outcome.serverHeard};
            RequestEnd end = JudgeRequest(records, run.Datagram(), run.WaitsForReply(),
                                          outcome.error, std::move(outcome.data), &missed);
            Advance(std::static_pointer_cast<AsyncRun>(run.shared_from_this()), &end);
        });
}

}  // namespace Orva::Ipc
