// A queue whose worker threads hand each pushed item, in push order, to one consumer callback.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qor::itl {

// Producers push from any thread; `threadCount` workers, started by the constructor, take items
// from the front and call the consumer with each one moved, never holding the queue's lock while
// the consumer runs. With one worker, items are consumed one at a time in push order.
// The consumer must not throw. Not copyable.
template <typename T>
class ConsumerThreadQueue
{
public:
    // Starts the workers at once and names them `threadName` plus their number (1, 2, ...), cut
    // to the 15 characters a Linux thread name holds.
    ConsumerThreadQueue(std::function<void(T&&)> consumer, std::string const& threadName,
                        unsigned threadCount);

    // Stops and joins the workers; items still queued are destroyed, not delivered.
    ~ConsumerThreadQueue();

    ConsumerThreadQueue(ConsumerThreadQueue const&) = delete;
    ConsumerThreadQueue& operator=(ConsumerThreadQueue const&) = delete;

    // Appends `item`. Never blocks for longer than a deque operation. After Stop the item is kept
    // but never delivered.
    void Push(T&& item);

    // Lets every worker finish the item it is consuming, then joins them all. Later calls do
    // nothing. Must not be called from a worker of this queue.
    void Stop();

private:
    void QueueConsumer();

    std::mutex mutex;
    std::condition_variable condition;
    std::deque<T> queue;
    bool running = true;
    std::function<void(T&&)> consumer;
    std::vector<std::thread> workers;
};

}  // namespace qor::itl
