// What a client costs its process in threads, descriptors and resident memory: before any client,
// with a started client that waits idle, and with its asynchronous pool in use. Linked to the
// shared library as an application is; scripts/device.sh runs it for the device under qemu-user,
// whose own threads, descriptors and memory the first line shows.
#include <sys/socket.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <IpcClient.h>

#include "testing/LoopbackClaim.h"

namespace {

using namespace Orva::Ipc;

constexpr int ClientId = 77;

struct Usage
{
    long threads;
    long descriptors;
    long residentKiB;
};

long CountEntries(char const* directory)
{
    long count = 0;
    for ([[maybe_unused]] auto const& entry : std::filesystem::directory_iterator(directory))
        ++count;
    return count;
}

Usage Measure()
{
    Usage usage{CountEntries("/proc/self/task"), CountEntries("/proc/self/fd"), 0};
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            usage.residentKiB = std::stol(line.substr(6));
    }
    return usage;
}

void Print(char const* what, Usage const& usage, Usage const& before)
{
    std::printf("  %-34s %3ld threads (%+ld)  %3ld descriptors (%+ld)  %6ld KiB resident (%+ld)\n",
                what, usage.threads, usage.threads - before.threads, usage.descriptors,
                usage.descriptors - before.descriptors, usage.residentKiB,
                usage.residentKiB - before.residentKiB);
}

// Answers every request on a loopback port with "OK" and one value, after a short pause, so that
// the asynchronous requests overlap and the pool opens every socket it has.
class PausingServer
{
public:
    explicit PausingServer(std::string const& host)
        : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, host.c_str(), &address.sin_addr);
        socklen_t length = sizeof address;
        timeval wait{0, 100000};
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
            throw std::runtime_error("no loopback socket");
        port = ntohs(address.sin_port);
        worker = std::thread([this] { Serve(); });
    }
    ~PausingServer()
    {
        stop = true;
        worker.join();
        close(fd);
    }
    std::uint16_t Port() const { return port; }

private:
    void Serve()
    {
        char buffer[2048];
        while (!stop) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            if (recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                         &length) <= 0)
                continue;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            static char const reply[] = "OK\r\nvalue\r\n";
            sendto(fd, reply, sizeof reply - 1, 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    int fd;
    std::uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::thread worker;
};

}  // namespace

int main()
{
    // An address of its own, where the client's event port was free: another run of the suite on
    // this machine measures its own client beside this one. Let go before the baseline is taken,
    // so that the claim's socket is not counted.
    Testing::LoopbackClaim claim(Protocol::EventPort(ClientId));
    PausingServer server(claim.Address());
    claim.Release();
    Usage const before = Measure();
    std::printf(
        "Footprint of one client (threads, descriptors, resident memory of the process):\n");
    Print("process with its test server", before, before);

    IpcClientOptions options;
    options.serverAddress = claim.Address();
    options.serverPort = server.Port();
    IpcClient client(ClientId, static_cast<int>(getpid()), options);
    if (!client.Start()) {
        std::fprintf(stderr, "footprint: the client did not start\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Print("started client, idle", Measure(), before);

    std::vector<std::future<AsyncResult<std::string>>> requests;
    for (int i = 0; i < 32; ++i)
        requests.push_back(client.GetValueAsync("Hostname"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Print("32 asynchronous requests under way", Measure(), before);
    bool allOk = true;
    for (auto& request : requests)
        allOk = request.get().Ok() && allOk;
    Print("the requests answered", Measure(), before);
    client.Stop();
    Print("stopped client", Measure(), before);
    if (!allOk) {
        std::fprintf(stderr, "footprint: an asynchronous request failed\n");
        return 1;
    }
    return 0;
}
