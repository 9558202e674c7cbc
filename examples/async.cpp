// An event-loop application: its own Boost.Asio io_context reads a group of settings and writes
// one through the client's asynchronous requests, without ever blocking the loop, while a timer
// on the same loop keeps ticking and the client answers the server's events.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <IpcClient.h>

#include <unistd.h>

using namespace Orva::Ipc;

int main()
{
    boost::asio::io_context loop;

    // Every completion is posted into the application's loop: the callbacks below run on this
    // thread, between the loop's other work, and may touch the application's state freely.
    IpcClientOptions options;
    options.asyncExecutor = [&loop](std::function<void()> work) {
        boost::asio::post(loop, std::move(work));
    };
    IpcClient client(7, getpid(), options);
    // An empty name: every event. The handler runs on the client's listener thread.
    client += EventHandler{[](IpcEventData& event) {
                               std::printf("event %s\n", event.name.c_str());
                               event.handled = true;
                           },
                           ""};
    if (!client.Start()) {
        std::fprintf(stderr, "async: no server\n");
        return 1;
    }

    // The loop stays responsive: this timer keeps firing while the requests are under way.
    int ticks = 0;
    boost::asio::steady_timer ticker(loop);
    std::function<void()> tick = [&] {
        ticker.expires_after(std::chrono::milliseconds(5));
        ticker.async_wait([&](boost::system::error_code const& error) {
            if (!error) {
                ++ticks;
                tick();
            }
        });
    };
    tick();

    int status = 1;
    client.GetValuesAsync(
        {{"Hostname", ""}, {"Dhcp", ""}, {"IpAddress", ""}},
        [&](AsyncResult<std::map<std::string, std::string>> settings) {
            if (!settings) {
                std::fprintf(stderr, "async: read failed: %s\n", AsyncErrorText(settings.error));
                loop.stop();
                return;
            }
            for (auto const& [key, value] : settings.value)
                std::printf("%s=%s\n", key.c_str(), value.c_str());
            // The next request, from the callback: it goes out without waiting for anything.
            client.SetValueAsync(
                "Hostname", settings.value["Hostname"] + "-async",
                [&](AsyncResult<> written) {
                    std::printf("set Hostname: %s\n", AsyncErrorText(written.error));
                    status = written ? 0 : 1;
                    loop.stop();
                },
                AsyncOptions{std::chrono::milliseconds(2000)});
        });

    loop.run();
    std::printf("the loop ticked %d times meanwhile\n", ticks);
    client.Stop();
    return status;
}
