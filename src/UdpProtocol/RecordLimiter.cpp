// The rate of one kind of records, its summaries, and the process's list of limiters for FlushAll.
#include "UdpProtocol/RecordLimiter.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <HostCore.h>

#include "UdpProtocol/LoopTimer.h"
#include "UdpProtocol/RecordDeferral.h"

namespace Orva::Ipc {

namespace {

// Every limiter of the process, for FlushAll; few, made once per kind or per client.
struct Registry
{
    std::mutex mutex;
    std::vector<std::weak_ptr<RecordLimiter>> limiters;
};

// The timer of one window's summary, which owns itself through its handler. A type of its own
// only for the short name that its shared pointer's type information then carries.
struct SummaryTimer
{
    SummaryTimer(boost::asio::io_context& service, RecordLimiter::Clock::time_point due)
        : timer(service, due)
    {
    }
    LoopTimer timer;
};

Registry& Limiters()
{
    // Never destroyed: a limiter may be flushed or created while static objects go.
    static auto* registry = new Registry;
    return *registry;
}

}  // namespace

std::shared_ptr<RecordLimiter> RecordLimiter::Create(SummaryWriter write, Now now)
{
    auto limiter = std::make_shared<RecordLimiter>(std::move(write), now);
    auto& registry = Limiters();
    std::lock_guard lock(registry.mutex);
    auto& list = registry.limiters;
    list.erase(
        std::remove_if(list.begin(), list.end(),
                       [](std::weak_ptr<RecordLimiter> const& entry) { return entry.expired(); }),
        list.end());
    list.push_back(limiter);
    return limiter;
}

void RecordLimiter::SummaryRecord::operator()(std::string const& summary) const
{
    if (!QorLoggingStateIsActive(QorLogLevelError))
        return;
    RecordDeferral::Write(QorLogLevelError,
                          client < 0 ? fmt::format("{}: {}.", what, summary)
                                     : fmt::format("[{}] {}: {}.", client, what, summary),
                          function, module, line);
}

RecordLimiter::RecordLimiter(SummaryWriter write, Now now) : write(std::move(write)), now(now) {}

std::string RecordLimiter::TakeSummary(Clock::time_point at, bool evenIfOpen)
{
    bool const ended = !windowOpen || at >= windowStart + Window;
    if (ended)
        windowOpen = false;
    if (counted == 0 || (!ended && !evenIfOpen))
        return {};
    // Rounded up, so that the span read covers every one counted.
    auto const tenths =
        (std::chrono::duration_cast<std::chrono::milliseconds>(at - countedSince).count() + 99) /
        100;
    std::string summary =
        fmt::format("{} more like this in the last {}.{} s", counted, tenths / 10, tenths % 10);
    counted = 0;
    return summary;
}

bool RecordLimiter::Admit(boost::asio::io_context* service)
{
    std::string summary;
    bool admitted = false;
    bool arm = false;
    Clock::time_point due;
    auto const at = now();
    {
        std::lock_guard lock(mutex);
        ++seen;
        summary = TakeSummary(at, false);
        if (!windowOpen) {
            windowOpen = true;
            windowStart = at;
            writtenInWindow = 0;
        }
        if (writtenInWindow < PerWindow) {
            ++writtenInWindow;
            ++written;
            admitted = true;
        } else {
            if (counted++ == 0)
                countedSince = at;
            if (service != nullptr && !timerArmed) {
                timerArmed = true;
                arm = true;
                due = windowStart + Window;
            }
        }
    }
    if (!summary.empty() && write)
        write(summary);
    if (arm)
        ArmTimer(*service, due);
    return admitted;
}

void RecordLimiter::ArmTimer(boost::asio::io_context& service, Clock::time_point due)
{
    // The timer owns itself through its handler; the limiter may go first, and then the handler
    // finds nothing to flush. A timer that never runs (its io_context stopped) leaves the
    // summary to the next record or to FlushAll.
    auto timer = std::make_shared<SummaryTimer>(service, due);
    timer->timer.async_wait(
        [timer, self = weak_from_this()](boost::system::error_code const& error) {
            auto const limiter = self.lock();
            if (!limiter)
                return;
            {
                std::lock_guard lock(limiter->mutex);
                limiter->timerArmed = false;
            }
            if (!error)
                limiter->Flush(false);
        });
}

void RecordLimiter::Flush(bool evenIfOpen)
{
    std::string summary;
    {
        std::lock_guard lock(mutex);
        summary = TakeSummary(now(), evenIfOpen);
    }
    if (!summary.empty() && write)
        write(summary);
}

void RecordLimiter::FlushAll()
{
    std::vector<std::shared_ptr<RecordLimiter>> living;
    {
        auto& registry = Limiters();
        std::lock_guard lock(registry.mutex);
        for (auto const& entry : registry.limiters)
            if (auto limiter = entry.lock())
                living.push_back(std::move(limiter));
    }
    for (auto const& limiter : living)
        limiter->Flush(true);
}

std::uint64_t RecordLimiter::Seen() const
{
    std::lock_guard lock(mutex);
    return seen;
}

std::uint64_t RecordLimiter::Written() const
{
    std::lock_guard lock(mutex);
    return written;
}

}  // namespace Orva::Ipc
