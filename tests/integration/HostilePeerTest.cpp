// The client against what other local processes and a hostile server can send it: a peer that
// answers everything, forged replies sprayed at a waiting request, an empty reply. Each costs a
// bounded number of datagrams and records, and the requests still get their own replies. Runs in
// the isolated network.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "IpcClient.h"

#include "EventFlooder.h"
#include "FakeServer.h"
#include "LogCapture.h"
#include "ProcessState.h"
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

    // Answers the client's first two answers "OK", as a peer that answers everything does; the
    // third is the last, so that every answer it sends is in the client's queue before the end.
    FakeUdpPeer peer;
    std::atomic<int> answered{0};  // the peer copies its script for each datagram
    peer.SetScript([&answered](Datagram const&) {
        return ++answered <= 2 ? std::vector<PeerReply>{{"OK"}} : std::vector<PeerReply>{};
    });
    Strings const answers{"OK",
                          "UNHANDLED",
                          "ERROR",
                          "OK\r\nvalue\r\n",
                          "ERROR no recorded answer",
                          "UNHANDLED by anyone",
                          "OKAY"};
    for (auto const& answer : answers)
        peer.SendTo(answer, ListenerOf(41));
    // Answered "ERROR", which the peer answers "OK". The listener takes datagrams in arrival
    // order, and the peer sends each probe after its answer to the one before: once the last
    // probe's answer is in, the client has taken every answer of the peer's.
    peer.SendTo("hello", ListenerOf(41));
    ASSERT_TRUE(peer.WaitForReceived(1));
    peer.SendTo("probe", ListenerOf(41));
    ASSERT_TRUE(peer.WaitForReceived(2));
    peer.SendTo("last probe", ListenerOf(41));
    ASSERT_TRUE(peer.WaitForReceived(3));
    // From another socket, after all that: any answer to an answer has left by its answer.
    EventFlooder last(ListenerPortOf(41));
    last.Send("after all");
    ASSERT_TRUE(last.Collect(1));
    EXPECT_EQ(last.Answers(), Strings{"ERROR"});

    Strings received;
    for (auto const& datagram : peer.Received())
        received.push_back(datagram.text);
    EXPECT_EQ(received, (Strings{"ERROR", "ERROR", "ERROR"}));
    // Each told once while their rate allows: the first few, then a summary at Stop.
    client.Stop();
    EXPECT_EQ(RecordsWith(log, "taken for no event: not answered") +
                  CountedInSummaries(log, "Answers taken for no event"),
              answers.size() + 2)
        << testing::PrintToString(log.Messages());
    EXPECT_EQ(RecordsWith(log, "[41] Answer 'OK' from 127.0.0.1:"), 1u);
}

// 5,000 forged replies from another local process, sprayed at a request while it waits: the
// request still gets its own reply, the spray costs a few records a second, and the summaries
// count every forged datagram the socket took (the rest the kernel dropped, and counts).
TEST(HostilePeer, ASprayOfForgedRepliesCostsAFewRecordsAndEveryOneIsCounted)
{
    LogCapture log(QorLogLevelError);
    FakeServer server;
    server.SetScript([](std::string_view line) {
        if (line == "get:sprayed")
            return std::vector<PeerReply>{{ValueReply({"the-real-value"}), 1500ms}};
        return std::vector<PeerReply>{{"OK"}};
    });
    IpcClientOptions options;
    options.replyWait = 5000ms;
    IpcClient client(45, 1, options);
    ASSERT_TRUE(client.Start());
    server.ClearRequests();
    log.Clear();

    std::string value;
    bool read = false;
    std::thread waiting([&] { read = client.GetValue("sprayed", value); });
    ASSERT_TRUE(server.WaitForRequests(1));
    auto const dropsBefore = UdpCounter("RcvbufErrors");
    constexpr std::size_t Forged = 5000;
    {
        EventFlooder forger(server.RequestPeer().Received().back().source.port());
        for (std::size_t i = 0; i < Forged; ++i)
            forger.Send("OK\r\nforged\r\n");
    }
    waiting.join();
    EXPECT_TRUE(read);
    EXPECT_EQ(value, "the-real-value");
    client.Stop();

    auto const dropped = UdpCounter("RcvbufErrors") - dropsBefore;
    std::size_t const written = RecordsWith(log, "Discarded reply from unexpected source");
    EXPECT_GE(written, 1u);
    EXPECT_EQ(written + CountedInSummaries(log, "Discarded replies from unexpected sources"),
              Forged - dropped);
    EXPECT_LE(log.Messages().size(), 100u);
    RecordProperty("Records", std::to_string(log.Messages().size()));
}

// An empty datagram from the server answers nothing: the request runs into its wait, the empty
// datagram has a record of its own, and the no-reply record does not ask whether the server runs.
// With nothing at all from the server it still does. Both paths, one table.
TEST(HostilePeer, AnEmptyReplyHasItsOwnRecordAndTheServerIsNotCalledAbsent)
{
    FakeServer server;
    server.SetScript([](std::string_view line) {
        if (line == "get:empty")
            return std::vector<PeerReply>{{""}};
        if (line == "get:silent")
            return std::vector<PeerReply>{};
        return std::vector<PeerReply>{{"OK"}};
    });
    IpcClientOptions options;
    options.replyWait = 200ms;
    IpcClient client(46, 1, options);
    ASSERT_TRUE(client.Start());

    struct Case
    {
        char const* key;
        bool async;
        bool empty;
    };
    for (auto const& c : {Case{"empty", false, true}, Case{"empty", true, true},
                          Case{"silent", false, false}, Case{"silent", true, false}}) {
        SCOPED_TRACE(std::string(c.key) + (c.async ? " async" : " sync"));
        LogCapture log(QorLogLevelError);
        if (c.async) {
            auto const result = client.GetValueAsync(c.key).get();
            EXPECT_EQ(result.error, AsyncError::NoAnswer);
        } else {
            std::string value;
            EXPECT_FALSE(client.GetValue(c.key, value));
        }
        std::string const emptyRecord =
            "An empty datagram from the server 127.0.0.1:1901, which counts as no reply.";
        EXPECT_EQ(log.Contains(emptyRecord), c.empty);
        EXPECT_EQ(log.Contains("[46] No reply from 127.0.0.1:1901 within 200 ms: what came from it "
                               "answered nothing (an empty datagram counts as no reply)."),
                  c.empty);
        EXPECT_EQ(log.Contains("[46] No reply from 127.0.0.1:1901 within 200 ms (is the server "
                               "running?)."),
                  !c.empty);
    }
}

}  // namespace
