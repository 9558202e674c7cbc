// The asynchronous requests' pool and queue: a call takes a free socket on the thread that makes
// it, or waits in order; completions, cancels and Stop's ending run on the I/O thread.
#include "IpcClient/requests/AsyncRequests.h"

#include <algorithm>
#include <future>
#include <utility>

#include <boost/asio/post.hpp>

namespace Orva::Ipc {

namespace {

AsyncError ReasonOf(UdpExchange::End end)
{
    switch (end) {
    case UdpExchange::End::Replied: return AsyncError::None;
    case UdpExchange::End::TimedOut: return AsyncError::NoAnswer;
    case UdpExchange::End::Cut: return AsyncError::Malformed;
    case UdpExchange::End::SendFailed: return AsyncError::SendFailed;
    case UdpExchange::End::Unreachable: return AsyncError::NoAnswer;
    }
    return AsyncError::SendFailed;
}

}  // namespace

AsyncRequest::AsyncRequest(std::weak_ptr<Call> call) : call(std::move(call)) {}

void AsyncRequest::Cancel() const
{
    auto const target = call.lock();
    if (!target)
        return;  // completed, and nothing refers to it any more
    std::lock_guard lock(target->ownerLink->mutex);
    if (target->ownerLink->owner != nullptr)
        target->ownerLink->owner->Cancel(target);
}

char const* AsyncErrorText(AsyncError error)
{
    switch (error) {
    case AsyncError::None: return "success";
    case AsyncError::NotStarted: return "not started";
    case AsyncError::Stopped: return "stopped";
    case AsyncError::Cancelled: return "cancelled";
    case AsyncError::Busy: return "busy";
    case AsyncError::Rejected: return "rejected before sending";
    case AsyncError::SendFailed: return "send failed";
    case AsyncError::NoAnswer: return "no answer";
    case AsyncError::Refused: return "refused by the server";
    case AsyncError::Malformed: return "malformed reply";
    case AsyncError::ShortReply: return "short reply";
    }
    return "unknown";
}

AsyncRequests::AsyncRequests(boost::asio::io_context& service,
                             boost::asio::ip::udp::endpoint server, boost::asio::ip::address source,
                             std::size_t poolSize, std::size_t queueLimit, AsyncExecutor executor,
                             bool failFast)
    : service(service), server(std::move(server)), source(std::move(source)), poolSize(poolSize),
      queueLimit(queueLimit), executor(std::move(executor)), failFast(failFast)
{
    ownerLink->owner = this;
    exchanges.reserve(poolSize);
    inFlight.reserve(poolSize);
}

AsyncRequests::~AsyncRequests()
{
    {
        std::lock_guard lock(ownerLink->mutex);
        ownerLink->owner = nullptr;
    }
    // The I/O thread has ended: the sockets close here, and the handlers still queued on the
    // io_context are destroyed with it, never run.
    for (auto& exchange : exchanges)
        exchange->Close();
}

void AsyncRequests::Open()
{
    std::lock_guard lock(mutex);
    if (state == State::NotOpen)
        state = State::Open;
}

void AsyncRequests::Shutdown()
{
    std::shared_future<void> done;
    {
        std::lock_guard lock(mutex);
        if (state == State::Open) {
            // From here on no call is accepted and no exchange starts; what is pending is ended
            // on the I/O thread, after any completion that is running there.
            state = State::Closed;
            auto stopped = std::make_shared<std::promise<void>>();
            shutdownDone = stopped->get_future().share();
            boost::asio::post(service, [this, stopped] {
                StopAll();
                stopped->set_value();
            });
        }
        // A second Stop meanwhile waits too: it must not stop the loop before that has run.
        done = shutdownDone;
    }
    if (done.valid())
        done.wait();
}

void AsyncRequests::Admit(AsyncRequest::Call& call)
{
    call.ownerLink = ownerLink;
    std::lock_guard lock(mutex);
    if (state == State::NotOpen) {
        call.refusal = AsyncError::NotStarted;
    } else if (state == State::Closed) {
        call.refusal = AsyncError::Stopped;
    } else if (outstanding >= poolSize + queueLimit) {
        // Every socket is busy and the queue is full: the memory a client holds for waiting
        // requests stays bounded, whatever the application asks for.
        call.refusal = AsyncError::Busy;
    } else {
        ++outstanding;
        call.counted = true;
    }
}

void AsyncRequests::Exchange(std::shared_ptr<AsyncRequest::Call> const& call, std::string datagram,
                             bool waitForReply, std::chrono::milliseconds wait,
                             AsyncRequest::Call::StepDone done)
{
    if (call->refusal != AsyncError::None) {
        call->datagram = std::move(datagram);
        done(*call, ExchangeOutcome{call->refusal, {}});
        return;
    }
    std::unique_lock lock(mutex);
    call->datagram = std::move(datagram);
    call->waitForReply = waitForReply;
    call->wait = wait;
    if (state != State::Open) {
        lock.unlock();
        done(*call, ExchangeOutcome{AsyncError::Stopped, {}});
        return;
    }
    call->step = std::move(done);
    call->where = AsyncRequest::Call::Where::Queue;
    queue.push_back(call);
    // A free socket sends the datagram right here, on the caller's thread, as a synchronous
    // request does: no hand-over to the I/O thread lies on the request's path. Starting an
    // exchange never ends one on the spot, so no step runs from in here.
    Pump();
}

void AsyncRequests::Cancel(std::shared_ptr<AsyncRequest::Call> const& call)
{
    bool wake = false;
    {
        std::lock_guard lock(mutex);
        // Once closed, Shutdown ends every call; there is nothing left to cancel.
        if (state != State::Open)
            return;
        // The cancelled completion runs on the I/O thread like every other, not on the caller's.
        wake = cancels.empty();
        cancels.push_back(call);
    }
    if (wake)
        boost::asio::post(service, [this] { CancelPending(); });
}

void AsyncRequests::Finish(AsyncRequest::Call& call)
{
    if (call.finished)
        return;
    call.finished = true;
    if (call.counted) {
        std::lock_guard lock(mutex);
        --outstanding;
    }
}

void AsyncRequests::CancelPending()
{
    using Where = AsyncRequest::Call::Where;
    std::unique_lock lock(mutex);
    if (state != State::Open)
        return;  // StopAll ends them
    taken.swap(cancels);
    for (auto& call : taken) {
        if (call->where == Where::Queue) {
            queue.erase(std::find(queue.begin(), queue.end(), call));
        } else if (call->where == Where::InFlight) {
            // The socket moves to a fresh port: the answer, should it still come, finds no socket
            // and cannot pass for the next request's reply.
            exchanges[call->slot]->Abandon();
            inFlight[call->slot].reset();
            idle.push_back(call->slot);
        } else {
            call.reset();  // completed already
            continue;
        }
        call->where = Where::Nowhere;
    }
    Pump();
    lock.unlock();
    for (auto& call : taken)
        if (call)
            EndStep(*call, ExchangeOutcome{AsyncError::Cancelled, {}});
    lock.lock();
    taken.clear();
}

void AsyncRequests::Pump()
{
    while (!queue.empty()) {
        std::size_t slot = 0;
        if (!idle.empty()) {
            slot = idle.front();
            idle.pop_front();
        } else if (exchanges.size() < poolSize) {
            slot = exchanges.size();
            exchanges.push_back(std::make_unique<UdpExchange>(
                service, mutex, server, source,
                [this, slot](std::unique_lock<std::mutex>& lock, UdpExchange::End end,
                             std::string&& data) {
                    OnExchangeEnd(lock, slot, end, std::move(data));
                },
                failFast));
            inFlight.emplace_back();
        } else {
            return;  // every socket busy: the queue waits, in order
        }
        auto call = std::move(queue.front());
        queue.pop_front();
        call->where = AsyncRequest::Call::Where::InFlight;
        call->slot = slot;
        inFlight[slot] = call;
        exchanges[slot]->Begin(call->datagram, call->waitForReply, call->wait);
    }
}

void AsyncRequests::OnExchangeEnd(std::unique_lock<std::mutex>& lock, std::size_t slot,
                                  UdpExchange::End end, std::string&& data)
{
    auto call = std::move(inFlight[slot]);
    if (call) {
        call->where = AsyncRequest::Call::Where::Nowhere;
        bool const heard = end == UdpExchange::End::TimedOut && exchanges[slot]->ServerHeard();
        // The step and the application's callback run without the lock: they may make requests.
        lock.unlock();
        EndStep(*call, ExchangeOutcome{ReasonOf(end), std::move(data),
                                       end == UdpExchange::End::Unreachable, heard});
        lock.lock();
    }
    // After the completion, so that its latency does not include the move; before the socket
    // serves again, so that a copy of this answer cannot pass for the next one's.
    if (state == State::Open) {
        exchanges[slot]->LeavePortAfterAnswer();
        idle.push_back(slot);
        Pump();
    }
}

void AsyncRequests::EndStep(AsyncRequest::Call& call, ExchangeOutcome&& outcome)
{
    // Taken out first: the step may start the call's next exchange, which sets a new one.
    auto step = std::move(call.step);
    call.step = nullptr;
    if (step)
        step(call, std::move(outcome));
}

void AsyncRequests::StopAll()
{
    std::vector<std::shared_ptr<AsyncRequest::Call>> ending;
    {
        std::lock_guard lock(mutex);
        cancels.clear();
        for (auto& call : queue)
            ending.push_back(std::move(call));
        queue.clear();
        for (std::size_t slot = 0; slot < exchanges.size(); ++slot) {
            // Closed before any callback runs, so that no socket is left open whatever they do.
            exchanges[slot]->Close();
            if (inFlight[slot])
                ending.push_back(std::move(inFlight[slot]));
        }
        idle.clear();
        for (auto& call : ending)
            call->where = AsyncRequest::Call::Where::Nowhere;
    }
    for (auto& call : ending)
        EndStep(*call, ExchangeOutcome{AsyncError::Stopped, {}});
}

}  // namespace Orva::Ipc
