// The pieces of code that docs/CLIENT.md shows and that are no complete program: each compiles
// here inside a function of its own (scripts/snippets.sh keeps the page and this file the same).
#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include <unistd.h>

#include <IpcClient.h>

using namespace Orva::Ipc;

void ClientOnAnotherAddress()
{
    // [addresses]
    IpcClientOptions options;
    options.serverAddress = "127.0.0.5";  // serverPort: 1901 unless set
    // listenAddress: the server's address unless set; requests leave from it too, because the
    // server sends a client's events to the address its register came from
    IpcClient client(5, getpid(), options);  // 127.0.0.5:1901, events on 127.0.0.5:1905
    // [addresses]
}

void WaitsAndFutures(IpcClient& client)
{
    // [waits]
    // Synchronous requests wait 500 ms for each reply instead of 15 s.
    IpcClient quick(6, getpid(), std::chrono::milliseconds(500));

    // Without a callback an asynchronous request gives a future; get() blocks this thread only.
    AsyncResult<std::string> hostname = client.GetValueAsync("Hostname").get();

    // With a callback it gives a handle; Cancel ends the request with AsyncError::Cancelled.
    AsyncRequest request = client.SetValueAsync("Hostname", "lab-7", [](AsyncResult<> set) {
        if (!set)
            std::printf("set Hostname: %s\n", AsyncErrorText(set.error));
    });
    request.Cancel();
    // [waits]
    (void)hostname;
}
