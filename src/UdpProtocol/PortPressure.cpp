// The process's line for fresh ports, and the record of a used-up range.
#include "UdpProtocol/PortPressure.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "UdpProtocol/RecordLimiter.h"
#include "UdpProtocol/ReplyRules.h"
#include "UdpSocketImpl.h"

namespace Orva::Ipc {

namespace {

struct Line
{
    std::mutex mutex;
    std::condition_variable moved;  // a place was left: the next may be first now
    std::uint64_t nextTicket = 0;
    // The tickets in line, in the order taken: each new one is the largest, so the first is the
    // front. As long as the requests waiting at once.
    std::vector<std::uint64_t> waiting;
};

Line& TheLine()
{
    // Never destroyed: a request may leave its place while static objects are destroyed.
    static auto* line = new Line;
    return *line;
}

}  // namespace

PortQueue::Place::Place()
{
    auto& line = TheLine();
    std::lock_guard lock(line.mutex);
    ticket = line.nextTicket++;
    line.waiting.push_back(ticket);
}

PortQueue::Place::~Place()
{
    Leave();
}

bool PortQueue::Place::First() const
{
    auto& line = TheLine();
    std::lock_guard lock(line.mutex);
    return in && !line.waiting.empty() && line.waiting.front() == ticket;
}

void PortQueue::Place::Leave()
{
    if (!in)
        return;
    in = false;
    auto& line = TheLine();
    {
        std::lock_guard lock(line.mutex);
        auto& waiting = line.waiting;
        waiting.erase(std::find(waiting.begin(), waiting.end(), ticket));
    }
    line.moved.notify_all();
}

bool PortQueue::Waiting()
{
    auto& line = TheLine();
    std::lock_guard lock(line.mutex);
    return !line.waiting.empty();
}

bool PortQueue::AwaitPort(std::function<bool()> const& take,
                          std::chrono::steady_clock::time_point deadline)
{
    Place place;
    auto& line = TheLine();
    for (;;) {
        if (place.First() && take())
            return true;
        auto const now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        std::unique_lock lock(line.mutex);
        // Woken early when the one ahead leaves; otherwise a window may have ended meanwhile.
        line.moved.wait_until(lock, std::min(deadline, now + RetryInterval));
    }
}

void PortQueue::RecordRangeUsedUp()
{
    static auto const limiter = RecordLimiter::Create(
        RecordLimiter::SummaryRecord{"UdpProtocol", "Send", __LINE__, "No fresh port"});
    if (!limiter->Admit())
        return;
    LogFailure("Send", __LINE__, [] {
        unsigned first = 0, last = 0;
        bool read = false;
        if (std::FILE* const file = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
            read = std::fscanf(file, "%u %u", &first, &last) == 2 && last >= first;
            std::fclose(file);
        }
        if (!read)
            return std::string("Could not move to a fresh port: the system's ephemeral ports are "
                               "all in use or left lately by this process. Requests wait for "
                               "one, in order, within their reply wait.");
        unsigned const ports = last - first + 1;
        // Each answered port is refused for a DuplicateWindow, a port left unanswered longer.
        return fmt::format("Could not move to a fresh port: the {} ephemeral ports {}-{} are all "
                           "in use or left lately by this process, which allow about {} answers "
                           "a second. Requests wait for one, in order, within their reply wait.",
                           ports, first, last,
                           std::uint64_t{ports} * 1000 /
                               static_cast<std::uint64_t>(ReplyRules::DuplicateWindow.count()));
    });
}

}  // namespace Orva::Ipc
