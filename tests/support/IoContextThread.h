// An io_context run on a thread of its own, for tests of objects that complete work there.
#pragma once

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace Orva::Ipc::TestSupport {

// Runs the context from construction until destruction, which stops it and joins the thread.
// Handlers still queued then are destroyed without running. Declare it before the sockets that
// use it, so that they are destroyed first.
class IoContextThread
{
public:
    IoContextThread()
        : work(boost::asio::make_work_guard(context)), thread([this] { context.run(); })
    {
    }

    ~IoContextThread()
    {
        work.reset();
        context.stop();
        thread.join();
    }

    IoContextThread(IoContextThread const&) = delete;
    IoContextThread& operator=(IoContextThread const&) = delete;

    boost::asio::io_context& Context() { return context; }
    std::thread::id ThreadId() const { return thread.get_id(); }

private:
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::thread thread;
};

}  // namespace Orva::Ipc::TestSupport
