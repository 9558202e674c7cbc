// A consumer of the installed test kit: the client mock, the simulator and the replay of a
// conversation, each on a free port; the replay fixture's header compiles.
#include <cstdint>
#include <cstdio>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <testing/MockIpcClient.h>
#include <testing/Replay.h>
#include <testing/ReplayFixture.h>
#include <testing/Simulator.h>

namespace {

// The reply to `request` from the server on 127.0.0.1:`port`; empty when none came in 5 s.
std::string Ask(std::uint16_t port, std::string const& request)
{
    int const fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&server),
             sizeof server);
    pollfd poller{fd, POLLIN, 0};
    char reply[256] = {};
    if (::poll(&poller, 1, 5000) != 1 || ::recv(fd, reply, sizeof reply - 1, 0) <= 0)
        reply[0] = '\0';
    ::close(fd);
    return reply;
}

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleMock(&argc, argv);
    testing::NiceMock<Orva::Ipc::Testing::MockIpcClient> mock;
    ON_CALL(mock, Status(3)).WillByDefault(testing::Return(true));
    if (!mock.Status(3))
        return 1;

    Orva::Ipc::Testing::SimulatorOptions options;
    options.port = 0;
    Orva::Ipc::Testing::Simulator simulator(options);
    simulator.Start();
    std::string const reply = Ask(simulator.Port(), "orva:ipc:1.0:get:Hostname");
    std::printf("kit consumer: %s", reply.c_str());
    if (reply != "OK\r\norva-device\r\n")
        return 1;

    Orva::Ipc::Testing::ConversationEntry recorded;
    recorded.sent = "get:Hostname";
    recorded.answer = "OK\r\nrecorded\r\n";
    Orva::Ipc::Testing::Replay replay(Orva::Ipc::Testing::Conversation{{recorded}}, {}, options);
    replay.Start();
    std::string const replayed = Ask(replay.Port(), "orva:ipc:1.0:get:Hostname");
    std::printf("kit consumer, replay: %s", replayed.c_str());
    return replayed == "OK\r\nrecorded\r\n" && replay.Matches() ? 0 : 1;
}
