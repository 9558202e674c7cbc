// Scripted stand-in for the device's IPC server.
#include "FakeServer.h"

#include <boost/asio/ip/address.hpp>

namespace Orva::Ipc::TestSupport {

namespace {

// Splits the server's two roles over two UDP peers: one answers requests on port 1901, the other
// sends events and gathers their answers. The Answer functions all go through SetScript, which
// wraps a script over request lines into one over raw datagrams. Scripts therefore run on the
// request peer's thread, not the test's.
constexpr std::string_view Prefix = "orva:ipc:1.0:";

std::string LineOf(std::string const& datagram)
{
    // "orva:ipc:1.0:get:a" gives "get:a", while "get:a" alone gives "!get:a".
    if (datagram.compare(0, Prefix.size(), Prefix) == 0)
        return datagram.substr(Prefix.size());
    return "!" + datagram;
}

}  // namespace

FakeServer::FakeServer() : requests(1901), events(0)
{
    // Without this the peer would have no script and stay silent.
    AnswerAll("OK");
}

void FakeServer::SetScript(Script script)
{
    requests.SetScript([script = std::move(script)](Datagram const& datagram) {
        // The line is a temporary that lives only for this call, so a script must copy what it
        // keeps.
        return script(LineOf(datagram.text));
    });
}

void FakeServer::AnswerAll(std::string reply)
{
    SetScript(
        [reply = std::move(reply)](std::string_view) { return std::vector<PeerReply>{{reply}}; });
}

void FakeServer::AnswerNothing()
{
    SetScript([](std::string_view) { return std::vector<PeerReply>{}; });
}

void FakeServer::AnswerByLine(std::map<std::string, std::string> replies)
{
    SetScript([replies = std::move(replies)](std::string_view line) {
        auto found = replies.find(std::string(line));
        return std::vector<PeerReply>{{found != replies.end() ? found->second : "OK"}};
    });
}

std::vector<std::string> FakeServer::Requests() const
{
    std::vector<std::string> lines;
    for (auto const& datagram : requests.Received())
        lines.push_back(LineOf(datagram.text));
    return lines;
}

bool FakeServer::WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const
{
    return requests.WaitForReceived(count, limit);
}

void FakeServer::ClearRequests()
{
    requests.Clear();
}

std::optional<std::string> FakeServer::SendEvent(std::string const& datagram, std::uint16_t port,
                                                 std::chrono::milliseconds limit)
{
    // The answer is found by position: with 3 datagrams recorded, it waits for a fourth and
    // returns index 3. Calls must not overlap, and a belated answer to an earlier event would be
    // taken for this one's.
    std::size_t const before = events.Received().size();
    events.SendTo(datagram, {boost::asio::ip::make_address("127.0.0.1"), port});
    if (!events.WaitForReceived(before + 1, limit))
        return std::nullopt;
    return events.Received()[before].text;
}

std::vector<std::string> FakeServer::EventAnswers() const
{
    std::vector<std::string> answers;
    for (auto const& datagram : events.Received())
        answers.push_back(datagram.text);
    return answers;
}

std::uint16_t ListenerPortOf(int clientId)
{
    // Client 5 listens on 1905; the cast keeps the port exact only up to client 63635.
    return static_cast<std::uint16_t>(clientId + 1900);
}

std::string ValueReply(std::vector<std::string> const& values)
{
    // An empty list still gives "OK" with its line end, unlike the bare "OK" of the default
    // script.
    std::string reply = "OK\r\n";
    for (auto const& value : values)
        reply += value + "\r\n";
    return reply;
}

}  // namespace Orva::Ipc::TestSupport
