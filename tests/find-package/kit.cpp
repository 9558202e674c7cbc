// A consumer of the installed test kit: the client mock and the simulator, on a free port.
#include <cstdio>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <testing/MockIpcClient.h>
#include <testing/Simulator.h>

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

    int const fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(simulator.Port());
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string const request = "orva:ipc:1.0:get:Hostname";
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&server),
             sizeof server);
    pollfd poller{fd, POLLIN, 0};
    char reply[256] = {};
    if (::poll(&poller, 1, 5000) != 1 || ::recv(fd, reply, sizeof reply - 1, 0) <= 0)
        return 1;
    ::close(fd);
    std::printf("kit consumer: %s", reply);
    return std::string(reply) == "OK\r\norva-device\r\n" ? 0 : 1;
}
