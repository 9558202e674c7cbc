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
    auto call = asyncRequests.NewCall();
    call->quiet = depth == 1;
    run->wait = options.wait > std::chrono::milliseconds::zero() ? options.wait : replyWait;
    Advance(call, run, nullptr);
    return AsyncRequest(call);
}

void IpcClient::Impl::Advance(std::shared_ptr<AsyncRequest::Call> const& call,
                              std::shared_ptr<AsyncRun> const& run, RequestEnd* last)
{
    OperationRecords const records(*this, clientId, call->quiet);
    OperationRequest request;
    if (!run->Steps().Advance(records, last, request)) {
        // Released first, so that a callback making the next request finds the place free.
        asyncRequests.Finish(*call);
        run->Complete(asyncRequests.Executor(), clientId);
        return;
    }
    if (!FitsOneDatagram(records, request.framed)) {
        RequestEnd refused{AsyncError::Rejected, {}};
        Advance(call, run, &refused);
        return;
    }
    bool const waitForReply = request.waitForReply;
    asyncRequests.Exchange(
        call, std::move(request.framed), waitForReply, run->wait,
        [this, run, waitForReply](AsyncRequest::Call& call, ExchangeOutcome&& outcome) {
            OperationRecords const records(*this, clientId, call.quiet);
            MissedReply const missed{serverText, run->wait, outcome.nothingListened,
                                     outcome.serverHeard};
            RequestEnd end = JudgeRequest(records, call.Datagram(), waitForReply, outcome.error,
                                          std::move(outcome.data), &missed);
            Advance(call.shared_from_this(), run, &end);
        });
}

}  // namespace Orva::Ipc
