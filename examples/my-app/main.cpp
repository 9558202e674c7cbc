// A first program: reads a setting from the device's IPC server, changes it, and answers the
// server's configurationChanged events while it runs.
#include <cstdio>
#include <string>

#include <unistd.h>

#include <IpcClient.h>

using namespace Orva::Ipc;

int main()
{
    // Client id 5: the server knows the application by it and sends its events to port 1905.
    IpcClient client(5, getpid());
    // Runs on the client's listener thread; marking the event handled answers it with "OK".
    client += EventHandler{[](IpcEventData& event) {
                               std::printf("event %s\n", event.name.c_str());
                               event.handled = true;
                           },
                           "configurationChanged"};

    // Registers at the server on 127.0.0.1:1901. Every request blocks until its reply has come,
    // at most 15 s; a failure is false and a record on standard error that says what happened.
    if (!client.Start())
        return 1;
    std::string hostname;
    bool const done = client.GetValue("Hostname", hostname) &&
                      client.SetValue("Hostname", hostname + "-2");
    if (done)
        std::printf("Hostname was %s, is now %s-2\n", hostname.c_str(), hostname.c_str());
    client.Stop();  // unregisters; final
    return done ? 0 : 1;
}
