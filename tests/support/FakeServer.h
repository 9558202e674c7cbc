// A scripted stand-in for the device's IPC server: it takes requests on 127.0.0.1 port 1901,
// records their lines and answers from a script, and sends events to clients' listener ports,
// recording the clients' answers. Run the tests that use it in the isolated network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FakeUdpPeer.h"

namespace Orva::Ipc::TestSupport {

class FakeServer
{
public:
    // Answers every request from `script`; by default with "OK".
    using Script = std::function<std::vector<PeerReply>(std::string_view line)>;

    FakeServer();

    void SetScript(Script script);
    void AnswerAll(std::string reply);  // the same reply to every request
    void AnswerNothing();
    // `replies` by request line; "OK" for any other line.
    void AnswerByLine(std::map<std::string, std::string> replies);

    // Request lines in arrival order, with the frame prefix removed (a datagram without the
    // prefix is kept whole, marked by a leading '!').
    std::vector<std::string> Requests() const;
    bool WaitForRequests(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    void ClearRequests();

    // Sends `datagram` to the client's listener port from the event socket and waits for the
    // answer; nullopt when none came within `limit`.
    std::optional<std::string> SendEvent(std::string const& datagram, std::uint16_t port,
                                         std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Every answer the event socket has received, in order.
    std::vector<std::string> EventAnswers() const;

    FakeUdpPeer& RequestPeer() { return requests; }
    FakeUdpPeer& EventPeer() { return events; }

private:
    FakeUdpPeer requests;
    FakeUdpPeer events;
};

// The listener port of client `clientId`.
std::uint16_t ListenerPortOf(int clientId);

// A value reply carrying `values`: "OK", CR LF, then each value followed by CR LF.
std::string ValueReply(std::vector<std::string> const& values);

}  // namespace Orva::Ipc::TestSupport
