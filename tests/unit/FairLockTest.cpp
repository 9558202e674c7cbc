// The request lock hands itself over in arrival order: no thread overtakes another, not even the
// one that has just released it.
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "IpcClient/requests/FairLock.h"

#include "WaitFor.h"

namespace {

using namespace std::chrono_literals;
// The lock as the tests use it: a waiter leaves a number to be changed on its behalf.
using FairLock = Orva::Ipc::FairLock<int>;
using Orva::Ipc::TestSupport::WaitFor;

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
    lock.WakeNextEarly();
    lock.unlock();
    // Taking it again at once, as a thread with the next request does, queues behind the others.
    take(0);
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 0}));
    EXPECT_EQ(lock.Waiting(), 0u);
}

// Every hand-over in a row goes to a nudged waiter that is spinning, or to one that has gone back
// to sleep: the lock still admits one thread at a time, and a waiter that leaves its spin with the
// grant leaves nothing behind that the releasing thread still touches.
TEST(FairLock, HandsOverToSpinningAndSleepingWaitersOneAtATime)
{
    constexpr int Threads = 4;
    constexpr int Rounds = 2000;
    FairLock lock;
    int inside = 0;
    int overlaps = 0;
    long total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < Rounds; ++round) {
                std::lock_guard held(lock);
                overlaps += inside++ != 0 ? 1 : 0;
                ++total;
                if (round % 2 == 0)
                    lock.WakeNextEarly();
                --inside;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(total, long{Threads} * Rounds);
    EXPECT_EQ(lock.Waiting(), 0u);
}

// The holder's part done, another thread starts the first waiter's work and passes the lock to it
// at once; the holder's own release then finds its hold ended, and a hand-over meant for a hold
// that has ended, or a waiter that left nothing to start, passes nothing.
TEST(FairLock, StartsAndHandsOverOnlyTheHoldInProgressToAWaiterWithWork)
{
    FairLock lock;
    int holderWork = 1;
    int waiterWork = 0;
    auto const first = lock.Acquire(&holderWork);
    std::uint64_t second = 0;
    int seenByWaiter = 0;
    std::thread waiter([&] {
        second = lock.Acquire(&waiterWork);
        seenByWaiter = waiterWork;
    });
    ASSERT_TRUE(WaitFor([&] { return lock.Waiting() == 1; }, 5s));

    auto const done = [](int const& work) { return work == 1; };
    auto const start = [](int& work) { work = 42; };
    EXPECT_FALSE(lock.StartAndHandOver(
        first, [](int const&) { return false; }, start));
    EXPECT_EQ(waiterWork, 0) << "started although the holder was not done";
    EXPECT_TRUE(lock.StartAndHandOver(first, done, start));
    waiter.join();
    EXPECT_EQ(seenByWaiter, 42);
    EXPECT_NE(second, first);
    EXPECT_FALSE(lock.Release(first)) << "the holder released a hold it had handed over";
    EXPECT_FALSE(lock.StartAndHandOver(first, done, start));

    // A waiter that left nothing to start waits for the release.
    std::thread plain([&] { std::lock_guard held(lock); });
    ASSERT_TRUE(WaitFor([&] { return lock.Waiting() == 1; }, 5s));
    EXPECT_FALSE(lock.StartAndHandOver(
        second, [](int const&) { return true; }, start));
    EXPECT_TRUE(lock.Release(second));
    plain.join();
    EXPECT_EQ(lock.Waiting(), 0u);
}

}  // namespace
