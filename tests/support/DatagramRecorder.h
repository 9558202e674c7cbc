// Records what a datagram callback is given, on whatever thread it runs, for tests to wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <UdpProtocol.h>

#include "FakeUdpPeer.h"

namespace Orva::Ipc::TestSupport {

// Must outlive every socket that stores its callback.
class DatagramRecorder
{
public:
    // A callback that records each datagram with the thread it ran on, then returns.
    DatagramCallback Callback()
    {
        return [this](std::string&& text, boost::asio::ip::udp::endpoint const& source) {
            Record(std::move(text), source);
        };
    }

    void Record(std::string text, boost::asio::ip::udp::endpoint const& source)
    {
        {
            std::lock_guard lock(mutex);
            datagrams.push_back({std::move(text), source});
            threads.push_back(std::this_thread::get_id());
        }
        changed.notify_all();
    }

    std::vector<Datagram> Datagrams() const
    {
        std::lock_guard lock(mutex);
        return datagrams;
    }

    std::vector<std::string> Texts() const
    {
        std::lock_guard lock(mutex);
        std::vector<std::string> texts;
        for (auto const& datagram : datagrams)
            texts.push_back(datagram.text);
        return texts;
    }

    std::vector<std::thread::id> Threads() const
    {
        std::lock_guard lock(mutex);
        return threads;
    }

    void Clear()
    {
        std::lock_guard lock(mutex);
        datagrams.clear();
        threads.clear();
    }

    // Blocks until `count` datagrams have been recorded or `limit` has passed.
    bool WaitFor(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return datagrams.size() >= count; });
    }

private:
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Datagram> datagrams;
    std::vector<std::thread::id> threads;
};

}  // namespace Orva::Ipc::TestSupport
