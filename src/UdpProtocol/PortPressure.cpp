// The process's line for fresh ports, and the record of a used-up range.
#include "UdpProtocol/PortPressure.h"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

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
    std::set<std::uint64_t> waiting;  // the tickets in line; the smallest is first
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
    line.waiting.insert(ticket);
}

PortQueue::Place::~Place()
{
    Leave();
}

bool PortQueue::Place::First() const
{
    auto& line = TheLine();
    std::lock_guard lock(line.mutex);
    return in && !line.waiting.empty() && *line.waiting.begin() == ticket;
}

void PortQueue::Place::Leave()
{
    if (!in)
        return;
    in = false;
    auto& line = TheLine();
    {
        std::lock_guard lock(line.mutex);
        line.waiting.erase(ticket);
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
    static auto const limiter = RecordLimiter::Create([](std::string const& summary) {
        LogFailure("Send", __LINE__, "No fresh port: " + summary + ".");
    });
    if (!limiter->Admit())
        return;
    LogFailure("Send", __LINE__, [] {
        std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
        unsigned first = 0, last = 0;
        file >> first >> last;
        std::string range = "the system's ephemeral ports";
        std::string rate;
        if (file && last >= first) {
            unsigned const ports = last - first + 1;
            range = "the " + std::to_string(ports) + " ephemeral ports " + std::to_string(first) +
                    "-" + std::to_string(last);
            // Each answered port is refused for a DuplicateWindow, a port left unanswered longer.
            rate = ", which allow about " +
                   std::to_string(std::uint64_t{ports} * 1000 /
                                  static_cast<std::uint64_t>(ReplyRules::DuplicateWindow.count())) +
                   " answers a second";
        }
        return "Could not move to a fresh port: " + range +
               " are all in use or left lately by this process" + rate +
               ". Requests wait for one, in order, within their reply wait.";
    });
}

}  // namespace Orva::Ipc
