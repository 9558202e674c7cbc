// send: a raw request line, and the server's reply as it came. The client's own Send reports only
// success or failure, so the line goes out through a UdpSender of this command's own, which keeps
// the client's reply rules: only the server's address and port answer, a cut reply fails.
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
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

// The sender's io_context, run on a thread of its own for as long as the exchange lasts.
class EventLoop
{
public:
    EventLoop() : thread([this] { io.run(); }) {}
    ~EventLoop()
    {
        work.reset();
        io.stop();
        thread.join();
    }
    EventLoop(EventLoop const&) = delete;
    EventLoop& operator=(EventLoop const&) = delete;

    boost::asio::io_context& Context() { return io; }

private:
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        io.get_executor()};
    std::thread thread;
};

// What became of an exchange through the bare sender, which writes no request-channel record of
// its own: not sent or cut as the sender recorded it, else no answer, naming a reply it dropped
// for coming from another source.
Verdict SenderVerdict(std::vector<Record> const& records)
{
    Verdict verdict = Explain(records);
    if (verdict.kind != Verdict::Kind::Unread)
        return verdict;
    constexpr std::string_view Stray = "Discarded reply from unexpected source ";
    std::string dropped;
    for (auto const& record : records)
        if (record.file == "UdpProtocol" && record.message.rfind(Stray, 0) == 0)
            dropped = record.message.substr(std::string_view("Discarded ").size());
    return Verdict{Verdict::Kind::NoAnswer, dropped};
}

int Send(Options const& options, SendArguments const& args)
{
    std::string const framed = std::string(Protocol::RequestPrefix) + args.line;
    if (framed.size() > UdpSender::MaxDatagramSize)
        throw Failure("send: not sent: " + std::to_string(framed.size()) +
                      " bytes do not fit into one datagram");
    // Registered as every command is, so the server knows who asks.
    Session session(options);
    std::chrono::milliseconds const wait(options.timeoutMs);

    std::mutex replyMutex;
    std::optional<std::string> reply;  // guarded by replyMutex
    EventLoop loop;
    // From the server's address, where the command's client listens too.
    UdpSender sender(loop.Context(), options.server.address, options.server.port,
                     options.server.address);
    sender.Open(
        [&](std::string&& text, boost::asio::ip::udp::endpoint const&) {
            std::lock_guard lock(replyMutex);
            reply = std::move(text);
        },
        wait);
    std::vector<Record> records;
    bool const answered = session.Try(
        [&] {
            try {
                return sender.Send(framed, wait, false, !args.noWait);
            } catch (boost::system::system_error const& error) {
                throw Failure("send: not sent: " + error.code().message());
            }
        },
        records);
    sender.Close();
    if (!answered)
        throw Failure(FailureText("send", SenderVerdict(records), options));
    if (args.noWait)
        return ExitSuccess;

    std::lock_guard lock(replyMutex);
    if (!reply)
        throw Failure(FailureText("send", Verdict{Verdict::Kind::NoAnswer, {}}, options));
    if (options.json)
        std::cout << nlohmann::ordered_json{{"reply", Testing::BytesToJson(*reply)}}.dump() << '\n';
    else
        std::cout << Escaped(*reply) << '\n';
    if (!Protocol::IsSuccessReply(*reply))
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
