// send: a raw request line, and the server's reply as it came. The client's own Send reports only
// success or failure, so the line goes out on a sender of this command's own.
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <UdpProtocol.h>

#include "ByteText.h"
#include "Cli.h"
#include "Diagnosis.h"
#include "Records.h"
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

int Send(Options const& options, SendArguments const& args)
{
    std::string const framed = std::string(Protocol::RequestPrefix) + args.line;
    if (framed.size() > UdpSender::MaxDatagramSize)
        throw Failure("send: not sent: the request is " + std::to_string(framed.size()) +
                      " bytes, more than the " + std::to_string(UdpSender::MaxDatagramSize) +
                      " of one datagram");
    // Registered as every command is, so the server knows who asks.
    Session session(options);

    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread ioThread([&io] { io.run(); });
    std::mutex replyMutex;
    std::optional<std::string> reply;
    auto const wait = std::chrono::milliseconds(options.timeoutMs);
    std::vector<Record> records;
    bool sent = false;
    std::string systemError;
    {
        UdpSender sender(io, std::string(Protocol::ServerAddress), Protocol::ServerPort);
        sender.Open(
            [&](std::string&& bytes, boost::asio::ip::udp::endpoint const&) {
                std::lock_guard lock(replyMutex);
                reply = std::move(bytes);
            },
            wait);
        ClearRecords();
        try {
            sent = sender.Send(framed, wait, false, !args.noWait);
        } catch (std::exception const& error) {
            systemError = error.what();
        }
        records = TakeRecords();
        sender.Close();
    }
    work.reset();
    io.stop();
    ioThread.join();

    if (!systemError.empty())
        throw Failure("send: not sent: " + Escaped(systemError));
    if (args.noWait) {
        if (!sent)
            throw session.Explained("send", records);
        return ExitSuccess;
    }
    std::lock_guard lock(replyMutex);
    if (!sent || !reply) {
        auto verdict = Explain(records);
        // The sender reports a wait without a reply with no record of its own.
        if (verdict.kind == Verdict::Kind::Unread)
            verdict = Verdict{Verdict::Kind::NoAnswer, {}};
        throw Failure(FailureText("send", verdict, options.timeoutMs));
    }
    if (options.json)
        std::cout << nlohmann::ordered_json{{"reply", Testing::BytesToJson(*reply)}}.dump() << '\n';
    else
        std::cout << Escaped(*reply) << '\n';
    if (!IsSuccess(*reply))
        throw Failure(
            FailureText("send", Verdict{Verdict::Kind::Refused, *reply}, options.timeoutMs));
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
