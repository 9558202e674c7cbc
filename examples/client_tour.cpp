// A tour of the client against a toy server on loopback: register, write and read settings, read
// the syslog configuration, answer an event, stop. The toy server stands in for the device's IPC
// server so that the tour runs anywhere; on the device, leave it out.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include <IpcClient.h>
#include <UdpProtocol.h>

namespace {

using Orva::Ipc::UdpListener;
using Endpoint = boost::asio::ip::udp::endpoint;

// Answers every request with "OK" and keeps the values that "set" lines write.
class ToyServer
{
public:
    ToyServer() : listener(context, "127.0.0.1", 1901, false)
    {
        listener.Start([this](std::string&& datagram, Endpoint const& from) { Handle(datagram, from); },
                       std::chrono::milliseconds(0));
        thread = std::thread([this] { context.run(); });
    }

    ~ToyServer()
    {
        listener.Stop();
        work.reset();
        context.stop();
        thread.join();
    }

    // Sends an event to client `clientId` and waits (at most two seconds) for its answer.
    std::string SendEvent(int clientId, std::string const& event)
    {
        std::unique_lock lock(mutex);
        eventAnswer.clear();
        listener.Send(event, Endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                      static_cast<unsigned short>(1900 + clientId)));
        answered.wait_for(lock, std::chrono::seconds(2), [&] { return !eventAnswer.empty(); });
        return eventAnswer;
    }

private:
    void Handle(std::string const& datagram, Endpoint const& from)
    {
        std::string const prefix = "orva:ipc:1.0:";
        if (datagram.compare(0, prefix.size(), prefix) != 0) {
            // Not a request: a client's answer to an event.
            std::lock_guard lock(mutex);
            eventAnswer = datagram;
            answered.notify_all();
            return;
        }
        std::string const line = datagram.substr(prefix.size());
        std::printf("  server got: %s\n", line.c_str());
        std::string reply = "OK";
        if (line.rfind("set:", 0) == 0) {
            Store(line.substr(4));
        } else if (line.rfind("get:", 0) == 0) {
            reply += "\r\n";
            std::string keys = line.substr(4);
            for (std::size_t start = 0; start <= keys.size();) {
                std::size_t const end = std::min(keys.find(':', start), keys.size());
                reply += values[keys.substr(start, end - start)] + "\r\n";
                start = end + 1;
            }
        }
        listener.Send(reply, from);
    }

    void Store(std::string const& pairs)
    {
        for (std::size_t start = 0; start < pairs.size();) {
            std::size_t const end = std::min(pairs.find(':', start), pairs.size());
            std::string const pair = pairs.substr(start, end - start);
            std::size_t const equals = pair.find('=');
            if (equals != std::string::npos)
                values[pair.substr(0, equals)] = pair.substr(equals + 1);
            start = end + 1;
        }
    }

    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(context);
    UdpListener listener;
    std::thread thread;
    std::map<std::string, std::string> values{{"SyslogActive", "true"},
                                              {"SyslogServerAddress", "192.168.1.5"},
                                              {"SyslogServerPort", "514"},
                                              {"SyslogSeverity", "7"}};
    std::mutex mutex;
    std::condition_variable answered;
    std::string eventAnswer;
};

}  // namespace

int main()
{
    using namespace Orva::Ipc;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // keep the server's and the client's lines in order

    try {
        ToyServer server;
        IpcClient client(42, static_cast<int>(getpid()));

        client += EventHandler{[](IpcEventData& event) {
            std::printf("  client handled event '%s' with %zu argument(s)\n", event.name.c_str(),
                        event.args.size());
            event.handled = true;
        }, "ping"};

        if (!client.Start()) {
            std::fprintf(stderr, "could not register at the server\n");
            return 1;
        }
        client.SetValue("Hostname", "knx-device");
        std::string hostname;
        client.GetValue("Hostname", hostname);
        std::printf("Hostname = %s\n", hostname.c_str());

        SyslogConfig syslog;
        if (client.GetSyslogConfig(syslog))
            std::printf("%s\n", syslog.DebugMessage().c_str());

        std::printf("event answered: %s\n", server.SendEvent(42, "orva:ipc:1.0:ping:now").c_str());
        std::printf("refused unsafe value: %s\n",
                    client.SetValue("Hostname", "x:Dhcp=true") ? "no" : "yes");
        client.Stop();
    } catch (std::exception const& error) {
        // Port 1901 or 1942 taken: a real server (or another tour) runs on this machine.
        std::fprintf(stderr, "cannot run the tour here: %s\n", error.what());
        return 1;
    }
    return 0;
}
