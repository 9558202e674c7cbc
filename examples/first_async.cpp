// A first asynchronous program: the same read and write as the first program, on the
// application's own event loop, which never blocks for a reply.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <IpcClient.h>

using namespace Orva::Ipc;

int main()
{
    boost::asio::io_context loop;
    // Nothing is queued on the loop until the first reply has come, and run() returns at once
    // from a loop without work: the guard keeps it running until the last callback lets go.
    auto work = boost::asio::make_work_guard(loop);

    // Every callback is posted into the loop, so it runs on this thread, between the loop's
    // other work.
    IpcClientOptions options;
    options.asyncExecutor = [&loop](std::function<void()> callback) {
        boost::asio::post(loop, std::move(callback));
    };
    IpcClient client(5, getpid(), options);
    if (!client.Start())
        return 1;

    int status = 1;
    client.GetValueAsync("Hostname", [&](AsyncResult<std::string> hostname) {
        if (!hostname) {
            std::printf("get Hostname: %s\n", AsyncErrorText(hostname.error));
            work.reset();
            return;
        }
        std::printf("Hostname=%s\n", hostname.value.c_str());
        client.SetValueAsync(
            "Hostname", hostname.value + "-2",
            [&](AsyncResult<> set) {
                std::printf("set Hostname: %s\n", AsyncErrorText(set.error));
                status = set ? 0 : 1;
                work.reset();  // the last callback: run() returns once it is done
            },
            AsyncOptions{std::chrono::milliseconds(2000)});  // this request's own wait
    });
    loop.run();  // the application's other work would run here too
    client.Stop();
    return status;
}
