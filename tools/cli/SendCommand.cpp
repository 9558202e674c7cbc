// send: a raw request line, and the server's reply as it came. The client's own Send reports only
// success or failure, so the line goes out on a socket of this command's own.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <UdpProtocol.h>

#include "ByteText.h"
#include "Cli.h"
#include "Diagnosis.h"
#include "Session.h"

namespace Orva::Ipc::Cli {

namespace {

using Testing::Escaped;

struct SendArguments
{
    std::string line;
    bool noWait = false;
};

bool IsSuccess(std::string const& reply)
{
    return reply.rfind("OK", 0) == 0 || reply.rfind("UNHANDLED", 0) == 0;
}

// A plain socket rather than the library's UdpSender: a sender needs an io_context run by this
// program, and the Asio inside the shared library keeps its own per-thread state, which a loop
// run from here does not set up.
class RawExchange
{
public:
    // From the server's address, where the command's client listens too.
    explicit RawExchange(IpcServerAddress const& server)
        : server(server), fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        if (fd < 0)
            throw Failure(std::string("send: not sent: socket: ") +
                          std::generic_category().message(errno));
        sockaddr_in local = Address(0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            throw Failure(std::string("send: not sent: bind: ") +
                          std::generic_category().message(errno));
    }
    ~RawExchange() { ::close(fd); }
    RawExchange(RawExchange const&) = delete;
    RawExchange& operator=(RawExchange const&) = delete;

    void Send(std::string const& datagram)
    {
        sockaddr_in destination = Address(server.port);
        if (::sendto(fd, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<sockaddr*>(&destination),
                     sizeof destination) != static_cast<ssize_t>(datagram.size()))
            throw Failure(std::string("send: not sent: ") + std::generic_category().message(errno));
    }

    // The first non-empty datagram from the server's address and port within `wait`; what came
    // from elsewhere is named in `stray`, as the library drops it too.
    std::optional<std::string> Receive(std::chrono::milliseconds wait, std::string& stray)
    {
        auto const deadline = std::chrono::steady_clock::now() + wait;
        std::string buffer(65536, '\0');
        while (true) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd poller{fd, POLLIN, 0};
            int const ready = ::poll(&poller, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return std::nullopt;
            sockaddr_in source{};
            socklen_t length = sizeof source;
            ssize_t const got = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                           reinterpret_cast<sockaddr*>(&source), &length);
            if (got < 0)
                continue;
            sockaddr_in const expected = Address(server.port);
            if (source.sin_addr.s_addr != expected.sin_addr.s_addr ||
                source.sin_port != expected.sin_port) {
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &source.sin_addr, text, sizeof text);
                stray = "reply from unexpected source " + std::string(text) + ":" +
                        std::to_string(ntohs(source.sin_port)) + ".";
                continue;
            }
            if (got > 0)
                return buffer.substr(0, static_cast<std::size_t>(got));
        }
    }

private:
    sockaddr_in Address(std::uint16_t port) const
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, server.address.c_str(), &address.sin_addr);
        return address;
    }

    IpcServerAddress server;
    int fd;
};

int Send(Options const& options, SendArguments const& args)
{
    std::string const framed = std::string(Protocol::RequestPrefix) + args.line;
    if (framed.size() > UdpSender::MaxDatagramSize)
        throw Failure("send: not sent: " + std::to_string(framed.size()) +
                      " bytes do not fit into one datagram");
    // Registered as every command is, so the server knows who asks.
    Session session(options);
    RawExchange exchange(options.server);
    exchange.Send(framed);
    if (args.noWait)
        return ExitSuccess;
    std::string stray;
    auto const reply = exchange.Receive(std::chrono::milliseconds(options.timeoutMs), stray);
    if (!reply)
        throw Failure(FailureText("send", Verdict{Verdict::Kind::NoAnswer, stray}, options));
    if (options.json)
        std::cout << nlohmann::ordered_json{{"reply", Testing::BytesToJson(*reply)}}.dump() << '\n';
    else
        std::cout << Escaped(*reply) << '\n';
    if (!IsSuccess(*reply))
        throw Failure(FailureText("send", Verdict{Verdict::Kind::Refused, *reply}, options));
    return ExitSuccess;
}

}  // namespace

void RegisterSend(Registry const& registry)
{
    auto args = std::make_shared<SendArguments>();
    auto* send = registry.Add(
        "send", "Send a raw request line (without the frame prefix) and print the reply",
        [&options = registry.options, args] { return Send(options, *args); });
    send->add_option("LINE", args->line, "Request line, e.g. get:Hostname")->required();
    send->add_flag("--no-wait", args->noWait, "Do not wait for the reply");
}

}  // namespace Orva::Ipc::Cli
