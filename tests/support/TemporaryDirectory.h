// A directory of a test's own under /tmp, removed with everything in it.
#pragma once

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace Orva::Ipc::TestSupport {

class TemporaryDirectory
{
public:
    TemporaryDirectory()
    {
        char name[] = "/tmp/orva-ipc-test-XXXXXX";
        path = ::mkdtemp(name) != nullptr ? name : "";
    }
    ~TemporaryDirectory()
    {
        if (!path.empty())
            (void)!std::system(("rm -rf '" + path + "'").c_str());
    }
    TemporaryDirectory(TemporaryDirectory const&) = delete;
    TemporaryDirectory& operator=(TemporaryDirectory const&) = delete;

    std::string const& Path() const { return path; }
    std::string File(std::string const& name) const { return path + "/" + name; }

private:
    std::string path;
};

}  // namespace Orva::Ipc::TestSupport
