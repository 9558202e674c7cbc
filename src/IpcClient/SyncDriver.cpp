// The synchronous driver: an operation's requests one at a time on the calling thread, each under
// the client's request lock, with the hand-over that lets the next waiter's request leave as soon
// as the reply before it is in.
#include "IpcClient/IpcClientImpl.h"

#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "UdpProtocol/BoundaryGuard.h"

namespace Orva::Ipc {

bool IpcClient::Impl::Run(Operation&& operation)
{
    // Once for the whole operation: what it depends on (the calling thread, the locks it holds,
    // the records it is inside) stays the same from one of its requests to the next.
    if (RefusesRequest()) {
        RecordWhyNotSent(true);
        return false;
    }
    if (State() != IpcClientState::Started)
        RecordWhyNotSent(false);
    OperationRecords const records(*this, clientId, false);
    OperationRequest request;
    RequestEnd end;
    RequestEnd* last = nullptr;
    while (operation.Advance(records, last, request)) {
        end = Exchange(records, request.framed, request.waitForReply);
        last = &end;
    }
    return operation.status.Ok();
}

RequestEnd IpcClient::Impl::Exchange(OperationRecords const& records, std::string const& framed,
                                     bool waitForReply)
{
    if (!FitsOneDatagram(records, framed))
        return RequestEnd{AsyncError::Rejected, {}};
    // Declared before the lock, so that it outlives the hold that the I/O thread may look at. A
    // request sent without waiting is not offered: the hand-over starts only requests that wait.
    QueuedRequest queued;
    queued.framed = &framed;
    QueuedRequest* const offer = waitForReply ? &queued : nullptr;
    RequestLock request(*this, offer);
    return ExchangeLocked(records, framed, waitForReply, offer);
}

RequestEnd IpcClient::Impl::ExchangeLocked(OperationRecords const& records,
                                           std::string const& framed, bool waitForReply,
                                           QueuedRequest* queued)
{
    QueuedRequest own;
    QueuedRequest& request = queued != nullptr ? *queued : own;
    bool sent = false;
    try {
        if (!request.inFlight) {
            SetResponseTarget(&request.response);
            // Sent the same way as by the I/O thread, so that a waiter behind this request can
            // be started the moment its reply is in.
            if (queued != nullptr)
                request.inFlight = request.wait.SendAndBeginWait(sender, framed);
        }
        sent = request.inFlight ? request.wait.AwaitReply(sender, std::chrono::milliseconds(0))
                                : request.wait.Send(sender, framed, waitForReply);
    } catch (std::exception const& error) {
        ClearResponseTarget(&request.response);
        // A system error of the send, such as a packet filter refusing it: for the application
        // it is a request that failed, like any other.
        return JudgeRequest(records, framed, waitForReply, AsyncError::SendFailed, error.what());
    }
    ClearResponseTarget(&request.response);
    if (!sent) {
        // Only a wait that ran out of time, or that nothing listened for, is a missing reply; a
        // datagram that never left, or a reply too long to read, has its own record already.
        bool const nothingListened = request.wait.NothingListened();
        MissedReply const missed{serverText, replyWait, nothingListened,
                                 request.wait.ServerHeard()};
        return JudgeRequest(records, framed, waitForReply, AsyncError::NoAnswer, {},
                            request.wait.TimedOut() || nothingListened ? &missed : nullptr);
    }
    // Nothing writes to it any more: the target has moved on.
    return JudgeRequest(records, framed, waitForReply, AsyncError::None,
                        std::move(request.response));
}

IpcClient::Impl::RequestLock::RequestLock(Impl& engine, QueuedRequest* queued) : engine(engine)
{
    hold = engine.requestMutex.Acquire(queued);
    outer = innermost;
    innermost = this;
    deferral.emplace();
}

IpcClient::Impl::RequestLock::~RequestLock()
{
    // Taken, then ended before the unlock, so that nothing written after the unlock is kept.
    std::vector<DeferredRecord> const records = deferral->Take();
    deferral.reset();
    innermost = outer;
    engine.requestMutex.Release(hold);
    // A sink that forwards these records through this client, or through another whose request
    // is waiting for a lock that this thread would otherwise hold, finds the lock free.
    for (auto const& record : records) {
        try {
            engine.WriteRecord(record.level, record.message, record.function, record.file,
                               record.line);
        } catch (...) {
            // A sink that throws loses its record; the request's result stands.
        }
    }
}

void IpcClient::Impl::SenderReceiveCallback(std::string&& reply)
{
    GuardBoundary(
        [&] {
            {
                std::lock_guard writing(responseMutex);
                if (responseTarget != nullptr)
                    *responseTarget = std::move(reply);
            }
            // The next in line goes now, before the holder is even woken: its request leaves
            // from here, or else it wakes early to watch for the hand-over. The nudge waits
            // until the sender has woken the holder, which it would otherwise delay.
            std::uint64_t hold = 0;
            if (requestMutex.HasWaiters(hold) && !StartNextWaiter(hold))
                boost::asio::post(ioContext, [this] { requestMutex.WakeNextEarly(); });
        },
        [this](char const* what) { RecordCallbackException("SenderReceiveCallback", what); });
}

bool IpcClient::Impl::StartNextWaiter(std::uint64_t hold)
{
    return requestMutex.StartAndHandOver(
        hold,
        [this](QueuedRequest const& holder) {
            // Only while the holder's reply is being handed on: after a wait that ended
            // otherwise the holder moves the socket to a fresh port, which would take the next
            // request's reply with it. Read on the thread that delivers that reply, as the
            // sender requires.
            return holder.wait.ReplyBeingHandedOn(sender);
        },
        [this](QueuedRequest& next) {
            // Not sent, the waiter sends it itself once it runs, recording what it meets.
            SetResponseTarget(&next.response);
            next.inFlight = next.wait.SendAndBeginWait(sender, *next.framed);
        });
}

void IpcClient::Impl::SetResponseTarget(std::string* target)
{
    std::lock_guard writing(responseMutex);
    responseTarget = target;
}

void IpcClient::Impl::ClearResponseTarget(std::string const* target)
{
    std::lock_guard writing(responseMutex);
    if (responseTarget == target)
        responseTarget = nullptr;
}

}  // namespace Orva::Ipc
