// The wake-up of a thread that waits for its reply: a condition variable's job, for one system
// call less on every request.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace Orva::Ipc {

// Used as std::condition_variable is, with the mutex that guards the waiters' state. A thread that
// leaves a condition variable's wait takes its mutex back marked as contended (the library cannot
// know whether another waiter sleeps on it), so the caller's next unlock makes a futex call that
// wakes nobody: on the request path that is one more system call per reply. Here the waiter sleeps
// on a word of its own, with the mutex released, and takes the mutex back as any thread does.
// A waiter reads the word under the mutex before it sleeps and the notifier changes it after the
// state it reports, so a notification between the waiter's unlock and its sleep is not lost: the
// kernel sleeps only while the word is as the waiter read it. Any thread; not copyable.
class ReplySignal
{
public:
    ReplySignal() = default;
    ReplySignal(ReplySignal const&) = delete;
    ReplySignal& operator=(ReplySignal const&) = delete;

    // With `lock` held: releases it, sleeps until a NotifyAll made after this call began, until
    // `until`, or spuriously, and takes it back. The caller checks its state again, as with a
    // condition variable.
    void WaitUntil(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point until)
    {
        std::uint32_t const seen = word.load(std::memory_order_acquire);
        sleepers.fetch_add(1, std::memory_order_seq_cst);
        lock.unlock();
        Sleep(seen, until);
        sleepers.fetch_sub(1, std::memory_order_relaxed);
        lock.lock();
    }

    // Wakes every thread in WaitUntil; without a system call when none sleeps. Any thread, after
    // the state it reports has been changed under the waiters' mutex; the mutex need not be held.
    void NotifyAll()
    {
        word.fetch_add(1, std::memory_order_seq_cst);
        if (sleepers.load(std::memory_order_seq_cst) != 0)
            Futex(FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, 0);
    }

private:
    void Sleep(std::uint32_t seen, std::chrono::steady_clock::time_point until)
    {
        // The monotonic clock, as steady_clock reads it, fits the system's time type for decades of
        // uptime; the caller keeps each sleep within an hour.
        auto const since = until.time_since_epoch();
        auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
        timespec deadline{};
        deadline.tv_sec = static_cast<decltype(deadline.tv_sec)>(seconds.count());
        deadline.tv_nsec = static_cast<decltype(deadline.tv_nsec)>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
        if (deadline.tv_sec < 0)
            deadline = timespec{};
        // An absolute deadline on the monotonic clock; woken early, timed out or interrupted, the
        // caller looks at its state again.
        Futex(FUTEX_WAIT_BITSET_PRIVATE, seen, &deadline, FUTEX_BITSET_MATCH_ANY);
    }

    long Futex(int operation, std::uint32_t value, timespec const* deadline, std::uint32_t extra)
    {
        // A 32-bit system whose time type is 64 bits wide has a call of its own for that layout.
#if defined(SYS_futex_time64)
        if constexpr (sizeof(deadline->tv_sec) > sizeof(long))
            return ::syscall(SYS_futex_time64, &word, operation, value, deadline, nullptr, extra);
#endif
        return ::syscall(SYS_futex, &word, operation, value, deadline, nullptr, extra);
    }

    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
                  "the kernel waits on the word itself");
    std::atomic<std::uint32_t> word{0};
    std::atomic<int> sleepers{0};
};

}  // namespace Orva::Ipc
