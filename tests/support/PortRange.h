// Narrows the system's range of ephemeral ports for the time of a test, so that a port handed
// back is handed out again within a few binds. Only inside the isolated network, whose range is
// this process's own.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "IsolatedNetwork.h"

namespace Orva::Ipc::TestSupport {

class NarrowedPortRange
{
public:
    // Sets the range to `first`..`last`; Active() tells whether that could be done.
    NarrowedPortRange(std::uint16_t first, std::uint16_t last)
    {
        if (!InIsolatedNetwork())
            return;
        std::ifstream in(Path);
        if (!std::getline(in, previous))
            return;
        active = Write(std::to_string(first) + " " + std::to_string(last));
    }
    ~NarrowedPortRange()
    {
        if (active)
            Write(previous);
    }
    NarrowedPortRange(NarrowedPortRange const&) = delete;
    NarrowedPortRange& operator=(NarrowedPortRange const&) = delete;

    bool Active() const { return active; }

private:
    static constexpr char const* Path = "/proc/sys/net/ipv4/ip_local_port_range";

    static bool Write(std::string const& range)
    {
        std::ofstream out(Path);
        out << range << '\n';
        out.flush();
        return static_cast<bool>(out);
    }

    std::string previous;
    bool active = false;
};

}  // namespace Orva::Ipc::TestSupport
