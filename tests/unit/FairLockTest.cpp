// The request lock hands itself over in arrival order: no thread overtakes another, not even the
// one that has just released it.
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "IpcClient/FairLock.h"

#include "WaitFor.h"

namespace {

using namespace std::chrono_literals;
using Orva::Ipc::FairLock;
using Orva::Ipc::Test::WaitFor;

TEST(FairLock, ServesWaitersInArrivalOrderAndTheReleasingThreadLast)
{
    FairLock lock;
    std::mutex orderMutex;
    std::vector<int> order;
    auto const take = [&](int who) {
        std::lock_guard held(lock);
        std::lock_guard recording(orderMutex);
        order.push_back(who);
    };

    lock.lock();
    std::vector<std::thread> waiters;
    for (int who = 1; who <= 4; ++who) {
        waiters.emplace_back(take, who);
        // Each queues before the next starts, so the arrival order is known.
        ASSERT_TRUE(WaitFor([&] { return lock.Waiting() == static_cast<std::size_t>(who); }, 5s));
    }
    // A nudge wakes the first waiter early; it must still wait for the hand-over.
    lock.Nudge();
    lock.unlock();
    // Taking it again at once, as a thread with the next request does, queues behind the others.
    take(0);
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 0}));
    EXPECT_EQ(lock.Waiting(), 0u);
}

}  // namespace
