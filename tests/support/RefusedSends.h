// Makes the system refuse the sends of one thread, as a local packet filter rule would, so that a
// test can watch the library meet a send that fails with a system error.
#pragma once

namespace Orva::Ipc::TestSupport {

// From now on, every send of the calling thread (sendto, sendmsg, sendmmsg) fails with EPERM; the
// other threads are unaffected. Cannot be undone, so call it on a thread of the test's own. False
// where the platform does not allow it (no seccomp filters, or an emulator that hides them).
bool RefuseSendsOnThisThread();

}  // namespace Orva::Ipc::TestSupport
