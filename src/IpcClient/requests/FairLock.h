// A lock handed over in the order it was asked for: the synchronous requests of one client, from
// any number of threads, are served first come, first served.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

namespace Orva::Ipc {

// A plain mutex lets the thread that has just released it take it again before a woken waiter
// gets to run, so under contention a few threads are served over and over while others wait many
// times a reply's length. Here each waiter queues behind the others and the holder hands the lock
// to the first of them directly: nobody overtakes, and a request waits at most for those that
// came before it.
//
// So that the hand-over does not cost the next waiter's wake-up after the holder's, a waiter may
// leave its `Offer` (its request) with its place in the queue, for the thread that delivers the
// holder's reply to start through StartAndHandOver; else WakeNextEarly lets it spin for the
// hand-over. docs/DESIGN.md ("The hand-over") shows both on the request path. Each taking of the
// lock is a hold with a number of its own, so that a hand-over meant for one hold cannot pass on a
// later one. Meets the standard's Lockable requirements; not recursive.
template <typename Offer>
class FairLock
{
public:
    FairLock() = default;
    FairLock(FairLock const&) = delete;
    FairLock& operator=(FairLock const&) = delete;

    // Takes the lock, waiting in line. `offer` (may be null) is what the holder before may start
    // on this thread's behalf (see StartAndHandOver), and while this thread holds the lock, what its
    // own hold has to offer there. Returns the hold's number.
    std::uint64_t Acquire(Offer* offer = nullptr)
    {
        std::unique_lock guard(mutex);
        if (!held) {
            held = true;
            holderOffer = offer;
            ++currentHold;
            UpdateHints();
            return currentHold;
        }
        Waiter self;
        self.offer = offer;
        if (tail != nullptr)
            tail->next = &self;
        else
            head = &self;
        tail = &self;
        UpdateHints();
        for (;;) {
            self.sleeping = true;
            self.wake.wait(guard, [&] { return self.granted.load() || self.nudged; });
            self.sleeping = false;
            if (self.granted.load())
                return self.hold;
            self.nudged = false;
            guard.unlock();
            // While this waiter spins, the holder hands over by the flag alone and touches
            // nothing of it afterwards, so a grant seen here needs no mutex: taking it would
            // queue this thread behind the releasing one, and sleep, at the very hand-over the
            // spin is there to make quick.
            auto const until = std::chrono::steady_clock::now() + SpinLimit;
            while (std::chrono::steady_clock::now() < until) {
                if (self.granted.load(std::memory_order_acquire))
                    return self.hold;
                std::this_thread::yield();
            }
            guard.lock();
            if (self.granted.load())
                return self.hold;
        }
    }

    // Ends hold `hold`, unless it has been handed over already; true when it ended here.
    bool Release(std::uint64_t hold)
    {
        std::lock_guard guard(mutex);
        if (hold != currentHold || !held)
            return false;
        GrantFirstOrFree();
        return true;
    }

    void lock() { Acquire(); }
    void unlock()
    {
        std::lock_guard guard(mutex);
        if (held)
            GrantFirstOrFree();
    }

    // Ends hold `hold` early on the holder's behalf, while it is still in progress, its holder's
    // part is done (`holderDone(holder's offer)`, asked with the lock's own mutex held, so that the
    // holder's hold cannot end meanwhile) and the first waiter left something to start: passes
    // the lock to that waiter, after `start(waiter's offer)` has started it (without the mutex, so
    // that the holder and the waiters are not held up meanwhile). True when handed over.
    template <typename HolderDone, typename Start>
    bool StartAndHandOver(std::uint64_t hold, HolderDone&& holderDone, Start&& start)
    {
        Waiter* next = nullptr;
        {
            std::lock_guard guard(mutex);
            if (hold != currentHold || !held || head == nullptr || head->offer == nullptr ||
                holderOffer == nullptr || !holderDone(std::as_const(*holderOffer)))
                return false;
            // From here the hold is the waiter's: the holder's Release finds it ended, and no
            // other hand-over can take it, while the waiter is not yet told.
            next = PassToFirst();
        }
        start(*next->offer);
        std::lock_guard guard(mutex);
        Grant(*next);
        return true;
    }

    // The holder will release soon: the first waiter, if any, wakes now and watches for the
    // hand-over. Any thread; never blocks beyond the internal mutex.
    void WakeNextEarly()
    {
        std::lock_guard guard(mutex);
        if (head != nullptr && !head->nudged) {
            head->nudged = true;
            head->wake.notify_one();
        }
    }

    // Whether any thread waits for the lock, with the number of the hold in progress: a hint
    // read without the mutex, for a thread that must not wait for it; StartAndHandOver checks again.
    bool HasWaiters(std::uint64_t& hold) const
    {
        hold = holdHint.load(std::memory_order_relaxed);
        return waitersHint.load(std::memory_order_relaxed);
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
        std::uint64_t hold = 0;  // set before `granted`
        Offer* offer = nullptr;
        bool nudged = false;    // guarded by mutex
        bool sleeping = false;  // guarded by mutex: in its wait on `wake`
        Waiter* next = nullptr;
    };

    // With the mutex held: the first waiter, if any, holds the lock now; else it is free.
    void GrantFirstOrFree()
    {
        if (head == nullptr) {
            held = false;
            holderOffer = nullptr;
            UpdateHints();
            return;
        }
        Grant(*PassToFirst());
    }

    // With the mutex held and a waiter queued: takes the first waiter off the queue and makes
    // the next hold its own, not yet told. `held` stays set, so no thread arriving now can take
    // the lock first.
    Waiter* PassToFirst()
    {
        Waiter* const next = head;
        head = next->next;
        if (head == nullptr)
            tail = nullptr;
        holderOffer = next->offer;
        next->hold = ++currentHold;
        UpdateHints();
        return next;
    }

    // With the mutex held, after the queue or the hold changed.
    void UpdateHints()
    {
        waitersHint.store(head != nullptr, std::memory_order_relaxed);
        holdHint.store(currentHold, std::memory_order_relaxed);
    }

    // With the mutex held: tells `next`, which has left the queue, that it holds the lock.
    static void Grant(Waiter& next)
    {
        // A sleeping waiter cannot leave its wait before this mutex is free, so its condition
        // variable is still there to notify; a spinning one may be gone as soon as the flag is
        // set, so the flag is the last thing touched.
        bool const sleeping = next.sleeping;
        next.granted.store(true, std::memory_order_release);
        if (sleeping)
            next.wake.notify_one();
    }

    mutable std::mutex mutex;
    bool held = false;  // guarded by mutex, as is everything below
    std::uint64_t currentHold = 0;
    Offer* holderOffer = nullptr;
    Waiter* head = nullptr;
    Waiter* tail = nullptr;
    std::atomic<bool> waitersHint{false};
    std::atomic<std::uint64_t> holdHint{0};
};

}  // namespace Orva::Ipc
