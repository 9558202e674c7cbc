// Test main for tests that bind the protocol's fixed ports: runs them in a private network
// namespace when the platform allows it, and in the shared one otherwise (CTest then serialises
// them with a resource lock). ORVA_IPC_TEST_SHARED_NETWORK=1 forces the shared namespace.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "IsolatedNetwork.h"

int main(int argc, char** argv)
{
    char const* shared = std::getenv("ORVA_IPC_TEST_SHARED_NETWORK");
    if (shared == nullptr || std::string(shared) != "1") {
        std::string why;
        if (!Orva::Ipc::TestSupport::EnterIsolatedNetwork(why))
            std::fprintf(stderr, "note: running in the shared network namespace (%s)\n",
                         why.c_str());
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
