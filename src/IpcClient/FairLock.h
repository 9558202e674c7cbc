// A lock handed over in the order it was asked for: the synchronous requests of one client, from
// any number of threads, are served first come, first served.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace Orva::Ipc {

// A plain mutex lets the thread that has just released it take it again before a woken waiter
// gets to run, so under contention a few threads are served over and over while others wait many
// times a reply's length. Here each waiter queues behind the others and the holder hands the lock
// to the first of them directly: nobody overtakes, and a request waits at most for those that
// came before it.
//
// The hand-over costs the next waiter's wake-up, which a thread that keeps the lock would not
// pay. Nudge, called when the holder is about to release (its reply has arrived), wakes the next
// waiter early; it spins for a short while for the hand-over instead of sleeping until it, so
// that the wake-up overlaps the holder's own.
//
// Meets the standard's Lockable requirements (std::lock_guard works). Not recursive.
class FairLock
{
public:
    FairLock() = default;
    FairLock(FairLock const&) = delete;
    FairLock& operator=(FairLock const&) = delete;

    void lock()
    {
        std::unique_lock guard(mutex);
        if (!held) {
            held = true;
            return;
        }
        Waiter self;
        if (tail != nullptr)
            tail->next = &self;
        else
            head = &self;
        tail = &self;
        for (;;) {
            self.sleeping = true;
            self.wake.wait(guard, [&] { return self.granted.load() || self.nudged; });
            self.sleeping = false;
            if (self.granted.load())
                return;
            self.nudged = false;
            guard.unlock();
            // While this waiter spins, the holder hands over by the flag alone and touches
            // nothing of it afterwards, so a grant seen here needs no mutex: taking it would
            // queue this thread behind the releasing one, and sleep, at the very hand-over the
            // spin is there to make quick.
            auto const until = std::chrono::steady_clock::now() + SpinLimit;
            while (std::chrono::steady_clock::now() < until) {
                if (self.granted.load(std::memory_order_acquire))
                    return;
                std::this_thread::yield();
            }
            guard.lock();
            if (self.granted.load())
                return;
        }
    }

    void unlock()
    {
        std::lock_guard guard(mutex);
        Waiter* const next = head;
        if (next == nullptr) {
            held = false;
            return;
        }
        head = next->next;
        if (head == nullptr)
            tail = nullptr;
        // Handed over: `held` stays set, so no thread arriving now can take the lock first. A
        // sleeping waiter cannot leave its wait before this mutex is free, so its condition
        // variable is still there to notify; a spinning one may be gone as soon as the flag is
        // set, so the flag is the last thing touched.
        if (next->sleeping) {
            next->granted.store(true, std::memory_order_release);
            next->wake.notify_one();
        } else {
            next->granted.store(true, std::memory_order_release);
        }
    }

    // The holder will release soon: the first waiter, if any, wakes now and watches for the
    // hand-over. Any thread; never blocks beyond the internal mutex.
    void Nudge()
    {
        std::lock_guard guard(mutex);
        if (head != nullptr && !head->nudged) {
            head->nudged = true;
            head->wake.notify_one();
        }
    }

    // Whether any thread waits for the lock now.
    bool HasWaiters() const
    {
        std::lock_guard guard(mutex);
        return head != nullptr;
    }

    // How many threads wait for the lock now.
    std::size_t Waiting() const
    {
        std::lock_guard guard(mutex);
        std::size_t count = 0;
        for (Waiter const* waiter = head; waiter != nullptr; waiter = waiter->next)
            ++count;
        return count;
    }

private:
    // Long enough to cover the holder's wake-up and the rest of its request on a loaded machine,
    // short enough that a holder delayed for longer costs little: the waiter sleeps again.
    static constexpr std::chrono::microseconds SpinLimit{200};

    struct Waiter
    {
        std::condition_variable wake;
        std::atomic<bool> granted{false};
        bool nudged = false;    // guarded by mutex
        bool sleeping = false;  // guarded by mutex: in its wait on `wake`
        Waiter* next = nullptr;
    };

    mutable std::mutex mutex;
    bool held = false;  // guarded by mutex, as is the queue
    Waiter* head = nullptr;
    Waiter* tail = nullptr;
};

}  // namespace Orva::Ipc
