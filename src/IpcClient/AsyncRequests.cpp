// The asynchronous requests' pool and queue: calls from any thread pass through the inbox to the
// I/O thread, which alone moves them between the queue and the sockets.
#include "IpcClient/AsyncRequests.h"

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
    std::lock_guard lock(target->door->mutex);
    if (target->door->owner != nullptr)
        target->door->owner->Cancel(target);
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
                             boost::asio::ip::udp::endpoint server, std::size_t poolSize,
                             std::size_t queueLimit, AsyncExecutor executor)
    : service(service), server(std::move(server)), poolSize(poolSize), queueLimit(queueLimit),
      executor(std::move(executor))
{
    door->owner = this;
    exchanges.reserve(poolSize);
    inFlight.reserve(poolSize);
}

AsyncRequests::~AsyncRequests()
{
    {
        std::lock_guard lock(door->mutex);
        door->owner = nullptr;
    }
    // The I/O thread has ended: the sockets close here, and the handlers still queued on the
    // io_context are destroyed with it, never run.
    for (auto& exchange : exchanges)
        exchange->Close();
}

bool AsyncRequests::OnIoThread() const
{
    return service.get_executor().running_in_this_thread();
}

void AsyncRequests::Open()
{
    std::lock_guard lock(mutex);
    if (state == State::NotOpen)
        state = State::Open;
}

void AsyncRequests::Shutdown()
{
    {
        std::lock_guard lock(mutex);
        if (state != State::Open)
            return;
        // From here on no call is accepted and nothing new enters the inbox; what is in it is
        // ended below together with the rest.
        state = State::Closed;
    }
    std::promise<void> stopped;
    auto done = stopped.get_future();
    boost::asio::post(service, [this, &stopped] {
        StopAll();
        stopped.set_value();
    });
    done.wait();
}

std::shared_ptr<AsyncRequest::Call> AsyncRequests::NewCall()
{
    auto call = std::make_shared<AsyncRequest::Call>(door);
    std::lock_guard lock(mutex);
    if (state == State::NotOpen) {
        call->refusal = AsyncError::NotStarted;
    } else if (state == State::Closed) {
        call->refusal = AsyncError::Stopped;
    } else if (outstanding >= poolSize + queueLimit) {
        // Every socket is busy and the queue is full: the memory a client holds for waiting
        // requests stays bounded, whatever the application asks for.
        call->refusal = AsyncError::Busy;
    } else {
        ++outstanding;
        call->counted = true;
    }
    return call;
}

void AsyncRequests::Exchange(std::shared_ptr<AsyncRequest::Call> const& call,
                             std::string datagram, bool waitForReply,
                             std::chrono::milliseconds wait, AsyncRequest::Call::StepDone done)
{
    call->datagram = std::move(datagram);
    call->waitForReply = waitForReply;
    call->wait = wait;
    if (call->refusal != AsyncError::None) {
        done(*call, ExchangeOutcome{call->refusal, {}});
        return;
    }
    call->step = std::move(done);

    if (OnIoThread()) {
        // The next exchange of a call, or a call made from a callback: straight into the queue.
        // Starting an exchange never ends one on the spot, so this cannot run a step from inside
        // the step that got here.
        bool open = false;
        {
            std::lock_guard lock(mutex);
            open = state == State::Open;
        }
        if (!open) {
            EndStep(*call, ExchangeOutcome{AsyncError::Stopped, {}});
            return;
        }
        call->where = AsyncRequest::Call::Where::Queue;
        queue.push_back(call);
        Pump();
        return;
    }

    bool wake = false;
    {
        std::unique_lock lock(mutex);
        if (state != State::Open) {
            lock.unlock();
            EndStep(*call, ExchangeOutcome{AsyncError::Stopped, {}});
            return;
        }
        call->where = AsyncRequest::Call::Where::Inbox;
        wake = inbox.empty();
        inbox.push_back(Command{call, false});
    }
    // One wake-up per batch: calls made while the I/O thread has not yet taken the inbox ride
    // along with the first.
    if (wake)
        boost::asio::post(service, [this] { DrainInbox(); });
}

void AsyncRequests::Cancel(std::shared_ptr<AsyncRequest::Call> const& call)
{
    bool wake = false;
    {
        std::lock_guard lock(mutex);
        // Once closed, Shutdown ends every call; there is nothing left to cancel.
        if (state != State::Open)
            return;
        wake = inbox.empty();
        inbox.push_back(Command{call, true});
    }
    if (wake)
        boost::asio::post(service, [this] { DrainInbox(); });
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

void AsyncRequests::DrainInbox()
{
    {
        std::lock_guard lock(mutex);
        // Closed meanwhile: StopAll takes the inbox.
        if (state != State::Open)
            return;
        taken.swap(inbox);
    }
    for (auto& command : taken) {
        if (command.cancel) {
            CancelNow(command.call);
        } else {
            command.call->where = AsyncRequest::Call::Where::Queue;
            queue.push_back(std::move(command.call));
        }
    }
    taken.clear();
    Pump();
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
                service, server, [this, slot](UdpExchange::End end, std::string&& data) {
                    OnExchangeEnd(slot, end, std::move(data));
                }));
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

void AsyncRequests::OnExchangeEnd(std::size_t slot, UdpExchange::End end, std::string&& data)
{
    auto call = std::move(inFlight[slot]);
    if (call) {
        call->where = AsyncRequest::Call::Where::Nowhere;
        EndStep(*call, ExchangeOutcome{ReasonOf(end), std::move(data)});
    }
    // After the completion, so that its latency does not include the move; before the socket
    // serves again, so that a copy of this answer cannot pass for the next one's.
    exchanges[slot]->Settle();
    idle.push_back(slot);
    Pump();
}

void AsyncRequests::CancelNow(std::shared_ptr<AsyncRequest::Call> const& call)
{
    using Where = AsyncRequest::Call::Where;
    if (call->where == Where::Queue) {
        queue.erase(std::find(queue.begin(), queue.end(), call));
    } else if (call->where == Where::InFlight) {
        // The socket moves to a fresh port: the answer, should it still come, finds no socket
        // and cannot pass for the next request's reply.
        exchanges[call->slot]->Abandon();
        inFlight[call->slot].reset();
        idle.push_back(call->slot);
    } else {
        return;  // completed already
    }
    call->where = Where::Nowhere;
    EndStep(*call, ExchangeOutcome{AsyncError::Cancelled, {}});
    Pump();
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
    {
        std::lock_guard lock(mutex);
        taken.swap(inbox);
    }
    std::vector<std::shared_ptr<AsyncRequest::Call>> ending;
    for (auto& command : taken)
        if (!command.cancel)
            ending.push_back(std::move(command.call));
    taken.clear();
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
    for (auto& call : ending) {
        call->where = AsyncRequest::Call::Where::Nowhere;
        EndStep(*call, ExchangeOutcome{AsyncError::Stopped, {}});
    }
}

}  // namespace Orva::Ipc
