// Test main for tests that bind the protocol's fixed ports: runs them in a private network
// namespace when the platform allows it, and in the shared one otherwise (CTest then serialises
// them with a resource lock). ORVA_IPC_TEST_SHARED_NETWORK=1 forces the shared namespace.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "IsolatedNetwork.h"

namespace {

// CTest's resource lock keeps the shared-network tests of one suite apart, not those of another
// suite run at the same time on this machine (another clone, another job of the runner): a lock
// on one file of the machine does. Held until the process ends; the kernel lets go of it then,
// also when the test crashes. Opened without O_CREAT first: in a sticky directory such as /tmp a
// file of another user cannot be opened with it, and a read-only descriptor can still be locked.
void WaitForTheSharedNetwork()
{
    char const* const path = "/tmp/orva-ipc-fixed-ports.lock";
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        fd = ::open(path, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
        std::fprintf(stderr, "note: %s not locked (%s); another suite may share these ports\n",
                     path, std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv)
{
    char const* shared = std::getenv("ORVA_IPC_TEST_SHARED_NETWORK");
    std::string why = "forced by ORVA_IPC_TEST_SHARED_NETWORK=1";
    if ((shared != nullptr && std::string(shared) == "1") ||
        !Orva::Ipc::TestSupport::EnterIsolatedNetwork(why)) {
        std::fprintf(stderr, "note: running in the shared network namespace (%s)\n", why.c_str());
        // The build lists the tests with this main too; a listing binds nothing and must not wait.
        bool listing = false;
        for (int i = 1; i < argc; ++i)
            listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
        if (!listing)
            WaitForTheSharedNetwork();
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
