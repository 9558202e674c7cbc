// The client against what other local processes and a hostile server can send it: a peer that
// answers everything, forged replies sprayed at a waiting request, an empty reply. Each costs a
// bounded number of datagrams and records, and the requests still get their own replies. Runs in
// the isolated network.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "IpcClient.h"

#include "EventFlooder.h"
#include "FakeServer.h"
#include "LogCapture.h"
#include "WaitFor.h"

namespace {

using namespace std::chrono_literals;
using namespace Orva::Ipc;
using namespace Orva::Ipc::TestSupport;
using Strings = std::vector<std::string>;

boost::asio::ip::udp::endpoint ListenerOf(int clientId)
{
    return {boost::asio::ip::make_address("127.0.0.1"), ListenerPortOf(clientId)};
}

// The records whose message contains `part`.
std::size_t RecordsWith(LogCapture const& log, std::string const& part)
{
    std::size_t count = 0;
    for (auto const& message : log.Messages())
        count += message.find(part) != std::string::npos ? 1 : 0;
    return count;
}

// The counts of the summaries among `log`'s records that contain `part`, added up.
std::uint64_t CountedInSummaries(LogCapture const& log, std::string const& part)
{
    std::regex const summary(R"(([0-9]+) more like this in the last)");
    std::uint64_t total = 0;
    for (auto const& message : log.Messages()) {
        std::smatch match;
        if (message.find(part) != std::string::npos && std::regex_search(message, match, summary))
            total += std::stoull(match[1]);
    }
    return total;
}

// A peer that answers every datagram "OK", as a naive server does, meets the listener's "ERROR"
// to what is not an event once, and gets no answer to its answer. No answer word, with or without
// a text after it, is answered; anything else that is no event still is.
TEST(HostilePeer, APeerThatAnswersEverythingGetsNoAnswerToItsAnswers)
{
    LogCapture log(QorLogLevelError);
    FakeServer server;
    IpcClient client(41, 1);
    ASSERT_TRUE(client.Start());

    FakeUdpPeer peer;
    peer.SetScript([](Datagram const&) { return std::vector<PeerReply>{{"OK"}}; });
    Strings const answers{"OK",
                          "UNHANDLED",
                          "ERROR",
                          "OK\r\nvalue\r\n",
                          "ERROR no recorded answer",
                          "UNHANDLED by anyone",
                          "OKAY"};
    for (auto const& answer : answers)
        peer.SendTo(answer, ListenerOf(41));
    // Answered "ERROR", which the peer answers "OK"; the listener takes datagrams in arrival
    // order, so once the second probe's answer is in, so would be any answer to the answers.
    peer.SendTo("hello", ListenerOf(41));
    ASSERT_TRUE(peer.WaitForReceived(1));
    peer.SendTo("probe", ListenerOf(41));
    ASSERT_TRUE(peer.WaitForReceived(2));
    EventFlooder last(ListenerPortOf(41));
    last.Send("last probe");
    ASSERT_TRUE(last.Collect(1));
    EXPECT_EQ(last.Answers(), Strings{"ERROR"});

    Strings received;
    for (auto const& datagram : peer.Received())
        received.push_back(datagram.text);
    EXPECT_EQ(received, (Strings{"ERROR", "ERROR"}));
    // Each told once while their rate allows: the first few, then a summary at Stop.
    client.Stop();
    EXPECT_EQ(RecordsWith(log, "taken for no event: not answered") +
                  CountedInSummaries(log, "Answers taken for no event"),
              answers.size() + 2);
    EXPECT_EQ(RecordsWith(log, "[41] Answer 'OK' from 127.0.0.1:"), 1u);
}

}  // namespace
