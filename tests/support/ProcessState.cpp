// Thread count, resident memory and UDP receive queues of this process, read from /proc.
#include "ProcessState.h"

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace Orva::Ipc::TestSupport {

std::size_t ThreadCount()
{
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return 0;
    std::size_t count = 0;
    while (dirent* entry = ::readdir(tasks))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(tasks);
    return count;
}

bool IsSleeping(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string const text{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
    // The name in parentheses may hold spaces and ')', so the state is found after the last one.
    auto const nameEnd = text.rfind(')');
    return nameEnd != std::string::npos && nameEnd + 2 < text.size() && text[nameEnd + 2] == 'S';
}

bool ThreadsNamedAreAsleep(std::string const& name)
{
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return false;
    bool found = false;
    bool allAsleep = true;
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string threadName;
        std::getline(comm, threadName);
        if (threadName != name)
            continue;
        found = true;
        allAsleep = allAsleep && IsSleeping(static_cast<pid_t>(std::stol(entry->d_name)));
    }
    ::closedir(tasks);
    return found && allAsleep;
}

std::size_t ResidentBytes()
{
    // A line "VmRSS:     4321 kB".
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stoul(line.substr(6)) * 1024;
    return 0;
}

std::size_t QueuedBytes(std::uint16_t port)
{
    // Lines read "sl local_address rem_address st tx_queue:rx_queue ...", addresses and queue
    // sizes in hexadecimal; 127.0.0.1 shows as 0100007F on a little-endian host and 7F000001 on a
    // big-endian one.
    std::ifstream table("/proc/self/net/udp");
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        auto const colon = local.find(':');
        if (colon == std::string::npos)
            continue;
        std::string const address = local.substr(0, colon);
        if (address != "0100007F" && address != "7F000001")
            continue;
        if (std::stoul(local.substr(colon + 1), nullptr, 16) != port)
            continue;
        auto const split = queues.find(':');
        if (split == std::string::npos)
            return 0;
        return std::stoul(queues.substr(split + 1), nullptr, 16);
    }
    return 0;
}

std::uint64_t UdpCounter(std::string const& name)
{
    // Two lines start with "Udp:": the counters' names, then their values in the same order.
    std::ifstream table("/proc/self/net/snmp");
    std::string line, names;
    while (std::getline(table, line)) {
        if (line.compare(0, 4, "Udp:") != 0)
            continue;
        if (names.empty()) {
            names = line;
            continue;
        }
        std::istringstream keys(names), values(line);
        std::string key, value;
        while (keys >> key && values >> value)
            if (key == name)
                return std::stoull(value);
        return 0;
    }
    return 0;
}

}  // namespace Orva::Ipc::TestSupport
