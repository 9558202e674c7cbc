// ConsumerThreadQueue: delivery order, worker names, what stopping does to items left behind, and
// the reuse of its deque's blocks.
#include <itl/ConsumerThreadQueue.h>

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessState.h"
#include "WaitFor.h"

// Counts the allocations of a thread while it asks for it, so that a test sees what a path buys.
thread_local bool countAllocations = false;
thread_local long allocationsCounted = 0;

void* operator new(std::size_t size)
{
    if (countAllocations)
        ++allocationsCounted;
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}
// GCC takes the replaced new for the standard one and warns of free() on its memory.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}
#pragma GCC diagnostic pop

namespace {

using namespace Orva::Ipc::TestSupport;
using namespace std::chrono_literals;
using qor::itl::ConsumerThreadQueue;

// An item whose token expires once the item has been destroyed, wherever that happened.
struct Item
{
    int value;
    std::shared_ptr<int> token = std::make_shared<int>(0);
};

// Records what it consumes and holds each worker inside the callback until Release.
class HoldingConsumer
{
public:
    std::function<void(Item&&)> Function()
    {
        return [this](Item&& item) { Consume(std::move(item)); };
    }

    void Release()
    {
        {
            std::lock_guard lock(mutex);
            holding = false;
        }
        released.notify_all();
    }

    std::vector<int> Values() const
    {
        std::lock_guard lock(mutex);
        return values;
    }

    std::vector<std::string> ThreadNames() const
    {
        std::lock_guard lock(mutex);
        return names;
    }

    Latch entered;
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};

private:
    void Consume(Item&& item)
    {
        int const now = ++inside;
        mostInside = std::max(mostInside.load(), now);
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        {
            std::lock_guard lock(mutex);
            values.push_back(item.value);
            names.emplace_back(name);
        }
        entered.Signal();
        {
            std::unique_lock lock(mutex);
            released.wait_for(lock, 5s, [this] { return !holding; });
        }
        --inside;
    }

    mutable std::mutex mutex;
    std::condition_variable released;
    bool holding = true;
    std::vector<int> values;
    std::vector<std::string> names;
};

TEST(ConsumerThreadQueue, DeliversInPushOrderOneAtATimeWhileItsWorkerIsBusy)
{
    HoldingConsumer consumer;
    ConsumerThreadQueue<Item> queue(consumer.Function(), "Order", 1);

    queue.Push({1});
    ASSERT_TRUE(consumer.entered.WaitFor(1));
    queue.Push({2});
    queue.Push({3});
    consumer.Release();

    ASSERT_TRUE(consumer.entered.WaitFor(3));
    EXPECT_EQ(consumer.Values(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(consumer.mostInside, 1);
}

// A producer that bounds the queue learns its length from Push, and from the hook how far the
// worker has caught up, down to the drained queue.
TEST(ConsumerThreadQueue, ReportsItsLengthOnPushAndAfterEachConsumedItem)
{
    HoldingConsumer consumer;
    std::mutex mutex;
    std::vector<std::size_t> remaining;
    Latch reported;
    ConsumerThreadQueue<Item> queue(consumer.Function(), "Length", 1, [&](std::size_t left) {
        {
            std::lock_guard lock(mutex);
            remaining.push_back(left);
        }
        reported.Signal();
    });

    EXPECT_EQ(queue.Push({1}), 1u);
    ASSERT_TRUE(consumer.entered.WaitFor(1));
    EXPECT_EQ(queue.Push({2}), 1u);
    EXPECT_EQ(queue.Push({3}), 2u);
    EXPECT_EQ(queue.Size(), 2u);
    consumer.Release();

    ASSERT_TRUE(reported.WaitFor(3));
    std::lock_guard lock(mutex);
    EXPECT_EQ(remaining, (std::vector<std::size_t>{2, 1, 0}));
    EXPECT_EQ(queue.Size(), 0u);
}

// Whatever the consumer or the hook throws, the worker lives on and takes the next item.
TEST(ConsumerThreadQueue, KeepsItsWorkerWhenTheConsumerOrTheHookThrows)
{
    std::mutex mutex;
    std::vector<int> values;
    Latch done;
    ConsumerThreadQueue<Item> queue(
        [&](Item&& item) {
            if (item.value == 1)
                throw std::runtime_error("standard");
            if (item.value == 2)
                throw 42;
            std::lock_guard lock(mutex);
            values.push_back(item.value);
        },
        "Throw", 1,
        [&](std::size_t) {
            done.Signal();
            throw "from the hook";
        });

    for (int value : {1, 2, 3})
        queue.Push({value});

    ASSERT_TRUE(done.WaitFor(3));
    std::lock_guard lock(mutex);
    EXPECT_EQ(values, std::vector<int>{3});
}

TEST(ConsumerThreadQueue, NamesEachWorkerWithItsNumberCutTo15Characters)
{
    struct Case
    {
        char const* base;
        unsigned count;
        std::vector<std::string> names;
    };
    Case const cases[] = {
        {"UdpListenerQueue", 1, {"UdpListenerQueu"}},
        {"Q", 3, {"Q1", "Q2", "Q3"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.base);
        HoldingConsumer consumer;
        ConsumerThreadQueue<Item> queue(consumer.Function(), c.base, c.count);
        // Each worker stays in its callback until all have entered, so every worker takes one.
        for (unsigned i = 0; i < c.count; ++i)
            queue.Push({static_cast<int>(i)});
        ASSERT_TRUE(consumer.entered.WaitFor(static_cast<int>(c.count)));
        consumer.Release();

        auto names = consumer.ThreadNames();
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names);
    }
}

TEST(ConsumerThreadQueue, WithoutWorkersKeepsItemsUndeliveredUntilDestroyed)
{
    HoldingConsumer consumer;
    std::weak_ptr<int> token;
    {
        ConsumerThreadQueue<Item> queue(consumer.Function(), "None", 0);
        Item item{1};
        token = item.token;
        queue.Push(std::move(item));
        EXPECT_FALSE(token.expired());
    }
    EXPECT_TRUE(token.expired());
    EXPECT_TRUE(consumer.Values().empty());
}

TEST(ConsumerThreadQueue, DestroyedWhileConsumingWaitsForTheCallbackAndDiscardsTheRest)
{
    HoldingConsumer consumer;
    auto queue = std::make_unique<ConsumerThreadQueue<Item>>(consumer.Function(), "Discard", 1);
    queue->Push({1});
    ASSERT_TRUE(consumer.entered.WaitFor(1));
    Item second{2};
    Item third{3};
    std::weak_ptr<int> const tokens[] = {second.token, third.token};
    queue->Push(std::move(second));
    queue->Push(std::move(third));

    std::atomic<pid_t> destroyerId{0};
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        destroyerId = gettid();
        queue.reset();
        destroyed = true;
    });
    // Blocked in the destructor's join: the stop is in place before the callback returns.
    EXPECT_TRUE(WaitFor([&] { return destroyerId != 0 && IsSleeping(destroyerId); }));
    EXPECT_FALSE(destroyed);
    consumer.Release();
    destroyer.join();

    EXPECT_EQ(consumer.Values(), (std::vector<int>{1}));
    for (auto const& token : tokens)
        EXPECT_TRUE(token.expired());
}

// Halt ends delivery but not the worker: the queued items are destroyed at once and counted,
// later pushes are refused, and WaitUntilIdle returns only once the call in progress is over.
TEST(ConsumerThreadQueue, HaltDropsTheQueuedItemsAndWaitUntilIdleWaitsForTheCallInProgress)
{
    HoldingConsumer consumer;
    ConsumerThreadQueue<Item> queue(consumer.Function(), "Halt", 1);
    queue.Push({1});
    ASSERT_TRUE(consumer.entered.WaitFor(1));
    Item second{2};
    Item third{3};
    std::weak_ptr<int> const tokens[] = {second.token, third.token};
    queue.Push(std::move(second));
    queue.Push(std::move(third));

    EXPECT_EQ(queue.Halt(), 2u);
    for (auto const& token : tokens)
        EXPECT_TRUE(token.expired());
    EXPECT_EQ(queue.Halt(), 0u);
    EXPECT_EQ(queue.Push({4}), 0u);
    EXPECT_FALSE(queue.OnWorkerThread());

    std::atomic<pid_t> waiterId{0};
    std::atomic<bool> idle{false};
    std::thread waiter([&] {
        waiterId = gettid();
        queue.WaitUntilIdle();
        idle = true;
    });
    EXPECT_TRUE(WaitFor([&] { return waiterId != 0 && IsSleeping(waiterId); }));
    EXPECT_FALSE(idle);
    consumer.Release();
    waiter.join();
    EXPECT_EQ(consumer.Values(), (std::vector<int>{1}));
}

TEST(ConsumerThreadQueue, AfterStopKeepsLaterItemsUndeliveredAndDestructionDoesNothingMore)
{
    HoldingConsumer consumer;
    consumer.Release();
    std::weak_ptr<int> token;
    {
        ConsumerThreadQueue<Item> queue(consumer.Function(), "Stop", 2);
        queue.Push({1});
        ASSERT_TRUE(consumer.entered.WaitFor(1));
        queue.Stop();
        queue.Stop();

        Item late{2};
        token = late.token;
        queue.Push(std::move(late));
        EXPECT_FALSE(token.expired());
    }
    EXPECT_TRUE(token.expired());
    EXPECT_EQ(consumer.Values(), (std::vector<int>{1}));
}

// Items pass the queue's deque one at a time, with a short burst now and then. Wherever in the
// deque's map a burst falls, even one that makes the deque move to a larger map, the blocks must
// go round through the cache again afterwards instead of being bought anew every few items.
TEST(CachingAllocator, LetsTheDequeReuseItsBlockAfterAnyShortBurst)
{
    // The listener's item: its text, its source address and a length.
    struct Message
    {
        std::string text;
        char source[28];
        std::size_t length;
    };
    for (int phase = 0; phase < 100; ++phase) {
        for (int burst : {15, 16, 40}) {
            SCOPED_TRACE("phase " + std::to_string(phase) + ", burst " + std::to_string(burst));
            qor::itl::detail::BlockCache cache;
            std::deque<Message, qor::itl::detail::CachingAllocator<Message>> queue{
                qor::itl::detail::CachingAllocator<Message>(cache)};
            auto const passOneAtATime = [&](int count) {
                for (int i = 0; i < count; ++i) {
                    queue.push_back({});
                    queue.pop_front();
                }
            };
            passOneAtATime(phase);
            for (int i = 0; i < burst; ++i)
                queue.push_back({});
            queue.clear();
            passOneAtATime(100);

            countAllocations = true;
            allocationsCounted = 0;
            passOneAtATime(200);
            countAllocations = false;
            EXPECT_EQ(allocationsCounted, 0);
        }
    }
}

}  // namespace
