// A queue whose worker threads hand each pushed item, in push order, to one consumer callback.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "OrvaIpcExport.h"

namespace qor::itl {

// The queue's own memory handling; not part of its interface.
namespace detail {

// Keeps one block that a deque hands back, for the deque's next request of the same size. A deque
// through which items pass one at a time frees its front block and allocates a new back block
// every few items; with the cache the same block goes round. Not thread-safe: the queue calls it
// only under its lock.
class BlockCache
{
public:
    BlockCache() = default;
    BlockCache(BlockCache const&) = delete;
    BlockCache& operator=(BlockCache const&) = delete;
    ~BlockCache() { ::operator delete(block); }

    void* Allocate(std::size_t bytes)
    {
        if (block != nullptr && bytes == size) {
            void* const reused = block;
            block = nullptr;
            return reused;
        }
        return ::operator new(bytes);
    }

    void Deallocate(void* memory, std::size_t bytes)
    {
        if (block == nullptr) {
            block = memory;
            size = bytes;
        } else {
            ::operator delete(memory);
        }
    }

private:
    void* block = nullptr;
    std::size_t size = 0;
};

// The allocator of the queue's deque of `Item`: every copy shares its queue's cache. Only the
// blocks of items go through the cache; the deque's map of block pointers, rebound to another
// type, bypasses it: a map handed back while the cache is empty (the deque grows it in a burst)
// would otherwise sit there for good, and every later block would be bought afresh.
template <typename U, typename Item = U>
class CachingAllocator
{
public:
    using value_type = U;

    explicit CachingAllocator(BlockCache& cache) noexcept : cache(&cache) {}
    template <typename V>
    CachingAllocator(CachingAllocator<V, Item> const& other) noexcept : cache(other.cache)
    {
    }

    U* allocate(std::size_t count)
    {
        if constexpr (std::is_same_v<U, Item>)
            return static_cast<U*>(cache->Allocate(count * sizeof(U)));
        else
            return std::allocator<U>().allocate(count);
    }
    void deallocate(U* memory, std::size_t count) noexcept
    {
        if constexpr (std::is_same_v<U, Item>)
            cache->Deallocate(memory, count * sizeof(U));
        else
            std::allocator<U>().deallocate(memory, count);
    }

    template <typename V>
    bool operator==(CachingAllocator<V, Item> const& other) const noexcept
    {
        return cache == other.cache;
    }
    template <typename V>
    bool operator!=(CachingAllocator<V, Item> const& other) const noexcept
    {
        return cache != other.cache;
    }

private:
    template <typename, typename>
    friend class CachingAllocator;
    BlockCache* cache;
};

}  // namespace detail

// Producers push from any thread; `threadCount` workers, started by the constructor, take items
// from the front and call the consumer with each one moved, never holding the queue's lock while
// the consumer runs. With one worker, items are consumed one at a time in push order.
// The queue sets no bound itself: Push reports the length, and the optional `consumed` hook tells
// the producer how far the workers have caught up, so a producer can stop and resume without
// polling. The consumer and the hook should catch their own exceptions; one that escapes is
// dropped, so that a worker never ends the process. Not copyable.
template <typename T>
class ConsumerThreadQueue
{
public:
    // Called on a worker after each consumer call returns, outside the queue's lock, with the
    // number of items still queued then (0: the queue has drained).
    using ConsumedHook = std::function<void(std::size_t remaining)>;

    // Starts the workers at once and names them `threadName` plus their number (1, 2, ...), cut
    // to the 15 characters a Linux thread name holds.
    ConsumerThreadQueue(std::function<void(T&&)> consumer, std::string const& threadName,
                        unsigned threadCount, ConsumedHook consumed = {});

    // Stops and joins the workers; items still queued are destroyed, not delivered.
    ~ConsumerThreadQueue();

    ConsumerThreadQueue(ConsumerThreadQueue const&) = delete;
    ConsumerThreadQueue& operator=(ConsumerThreadQueue const&) = delete;

    // Appends `item` and returns the number of items queued, this one included. Never blocks for
    // longer than a deque operation. After Stop the item is kept but never delivered.
    std::size_t Push(T&& item);

    // The number of items queued and not yet taken by a worker.
    std::size_t Size() const;

    // Lets every worker finish the item it is consuming, then joins them all. Later calls do
    // nothing. Must not be called from a worker of this queue.
    void Stop();

    // Ends delivery without ending the workers: the items queued now are destroyed and their
    // number returned, later pushes are dropped, and no consumer call starts afterwards. A call
    // in progress finishes. Never blocks for longer than a deque operation, so a worker may call
    // it from inside the consumer. Later calls return 0.
    std::size_t Halt();

    // Blocks until no worker is delivering an item: after Halt, until the calls in progress have
    // finished. Must not be called from a worker of this queue, which would wait for itself.
    void WaitUntilIdle() const;

    // Whether the calling thread is one of this queue's workers.
    bool OnWorkerThread() const;

private:
    // Items a burst may hold for its storage to be kept once it has been drained.
    static constexpr std::size_t ShortBurst = 16;

    void QueueConsumer();
    // Runs `call`, dropping whatever it throws: an escaping exception would end the process.
    template <typename Call>
    static void Guarded(Call&& call) noexcept;

    mutable std::mutex mutex;
    std::condition_variable condition;
    // Signalled when `delivering` drops to 0; waited on by WaitUntilIdle.
    mutable std::condition_variable idle;
    // Before the deque, which hands its blocks back to it until the end.
    detail::BlockCache blocks;
    std::deque<T, detail::CachingAllocator<T>> queue{detail::CachingAllocator<T>(blocks)};
    bool running = true;
    bool halted = false;
    // Workers between taking an item and the end of its consumer and hook calls.
    unsigned delivering = 0;
    std::function<void(T&&)> consumer;
    ConsumedHook consumed;
    std::vector<std::thread> workers;
};

template <typename T>
ConsumerThreadQueue<T>::ConsumerThreadQueue(std::function<void(T&&)> consumer,
                                            std::string const& threadName, unsigned threadCount,
                                            ConsumedHook consumed)
    : consumer(std::move(consumer)), consumed(std::move(consumed))
{
    workers.reserve(threadCount);
    try {
        for (unsigned number = 1; number <= threadCount; ++number) {
            workers.emplace_back([this] { QueueConsumer(); });
            // Linux keeps 15 characters of a thread name; a longer one would be refused whole.
            std::string const name = (threadName + std::to_string(number)).substr(0, 15);
            pthread_setname_np(workers.back().native_handle(), name.c_str());
        }
    } catch (...) {
        // The workers already started must be joined before the vector that holds them goes.
        Stop();
        throw;
    }
}

template <typename T>
ConsumerThreadQueue<T>::~ConsumerThreadQueue()
{
    Stop();
}

template <typename T>
std::size_t ConsumerThreadQueue<T>::Push(T&& item)
{
    std::size_t size = 0;
    {
        std::lock_guard lock(mutex);
        if (halted)
            return 0;  // not taken: the caller's item stays where it is
        queue.push_back(std::move(item));
        size = queue.size();
    }
    // A worker that is busy looks at the deque again after its callback, so only the change from
    // empty to non-empty can leave an item without a worker that will see it. Woken after the
    // unlock: on one core a worker woken under the lock may run at once, only to block on it.
    if (size == 1)
        condition.notify_all();
    return size;
}

template <typename T>
std::size_t ConsumerThreadQueue<T>::Size() const
{
    std::lock_guard lock(mutex);
    return queue.size();
}

template <typename T>
void ConsumerThreadQueue<T>::Stop()
{
    {
        std::lock_guard lock(mutex);
        if (!running)
            return;
        running = false;
        condition.notify_all();
    }
    for (auto& worker : workers)
        worker.join();
}

template <typename T>
std::size_t ConsumerThreadQueue<T>::Halt()
{
    std::lock_guard lock(mutex);
    if (halted)
        return 0;
    halted = true;
    std::size_t const count = queue.size();
    // Under the lock: the deque's blocks go back to the cache, which only the lock guards.
    queue.clear();
    return count;
}

template <typename T>
void ConsumerThreadQueue<T>::WaitUntilIdle() const
{
    std::unique_lock lock(mutex);
    idle.wait(lock, [this] { return delivering == 0; });
}

template <typename T>
bool ConsumerThreadQueue<T>::OnWorkerThread() const
{
    // `workers` changes only in the constructor, before any other thread can see the queue.
    auto const self = std::this_thread::get_id();
    for (auto const& worker : workers)
        if (worker.get_id() == self)
            return true;
    return false;
}

template <typename T>
void ConsumerThreadQueue<T>::QueueConsumer()
{
    std::unique_lock lock(mutex);
    // Counts this worker out of `delivering` however the delivery of an item ends.
    auto const delivered = [this] {
        if (--delivering == 0)
            idle.notify_all();
    };
    while (running) {
        if (queue.empty()) {
            condition.wait(lock);
            continue;
        }
        std::size_t drained = 0;
        while (!queue.empty()) {
            ++drained;
            // Taken and counted under the same lock that Halt takes, so that WaitUntilIdle after
            // Halt also waits for an item taken just before it.
            ++delivering;
            T item = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            Guarded([&] { consumer(std::move(item)); });
            lock.lock();
            // Stop lets the callback in progress finish and delivers nothing after it; Halt lets
            // the workers live on but skips the hook, which reports on deliveries that are over.
            if (!running || halted) {
                delivered();
                if (!running)
                    return;
                continue;
            }
            if (consumed) {
                std::size_t const remaining = queue.size();
                lock.unlock();
                Guarded([&] { consumed(remaining); });
                lock.lock();
            }
            delivered();
            if (!running)
                return;
        }
        // After a long burst, hand the drained deque's blocks back, so an idle queue holds no
        // more than a short burst's storage. An empty deque still owns a block, so swapping after
        // every item or two would only buy a fresh one each time: two allocations per item.
        if (drained > ShortBurst)
            std::deque<T, detail::CachingAllocator<T>>(detail::CachingAllocator<T>(blocks))
                .swap(queue);
    }
}

template <typename T>
template <typename Call>
void ConsumerThreadQueue<T>::Guarded(Call&& call) noexcept
{
    try {
        call();
    } catch (...) {
        // The queue has no log of its own; a consumer that wants a record catches for itself.
    }
}

}  // namespace qor::itl
