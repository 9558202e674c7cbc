// Private network namespace for tests that bind fixed ports: the test kit's, with a note of the
// outcome for the tests that size themselves by it.
#include "IsolatedNetwork.h"

#include "testing/IsolatedNetwork.h"

namespace Orva::Ipc::TestSupport {

namespace {

bool isolated = false;

}  // namespace

bool EnterIsolatedNetwork(std::string& why)
{
    isolated = Testing::EnterIsolatedNetwork(why);
    return isolated;
}

bool InIsolatedNetwork()
{
    return isolated;
}

}  // namespace Orva::Ipc::TestSupport
