// Lowers this process's soft limit of open descriptors for the time of a test, as `ulimit -n`
// does for a shell, and counts the descriptors open.
#pragma once

#include <cstddef>

#include <dirent.h>
#include <sys/resource.h>

namespace Orva::Ipc::TestSupport {

class DescriptorLimit
{
public:
    // Sets the soft limit to `limit`; Active() tells whether that could be done.
    explicit DescriptorLimit(rlim_t limit)
    {
        if (::getrlimit(RLIMIT_NOFILE, &previous) != 0)
            return;
        rlimit lowered = previous;
        lowered.rlim_cur = limit;
        active = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit()
    {
        if (active)
            ::setrlimit(RLIMIT_NOFILE, &previous);
    }
    DescriptorLimit(DescriptorLimit const&) = delete;
    DescriptorLimit& operator=(DescriptorLimit const&) = delete;

    bool Active() const { return active; }

private:
    rlimit previous{};
    bool active = false;
};

// The descriptors this process has open, from /proc/self/fd (the directory's own not counted).
inline std::size_t OpenDescriptorCount()
{
    std::size_t count = 0;
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr)
        return 0;
    while (dirent* entry = ::readdir(directory))
        count += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(directory);
    return count - 1;
}

}  // namespace Orva::Ipc::TestSupport
