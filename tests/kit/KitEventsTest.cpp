// Events through the kit's servers: a client can be sent one as soon as its Start returns.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "IpcClient.h"
#include "testing/Replay.h"
#include "testing/ServerEnvironment.h"
#include "testing/Simulator.h"

#include "RawPeer.h"

namespace {

using namespace Orva::Ipc;
using namespace std::chrono_literals;
using Testing::ConversationEntry;
using Testing::EventAnswer;
using Testing::Simulator;
using Testing::SimulatorOptions;
using Testing::TranscriptLine;
using TestSupport::RawPeer;

SimulatorOptions OwnAddress(std::chrono::milliseconds eventTimeout = 2s)
{
    SimulatorOptions options;
    options.address.clear();
    options.eventTimeout = eventTimeout;
    return options;
}

// A transcript sink that is slow on every reply line, as one writing to a slow terminal would be:
// a server that changed its state only after sending the reply would be caught out every time.
void SlowOnReplies(TranscriptLine const& line)
{
    if (line.kind == TranscriptLine::Kind::Reply)
        std::this_thread::sleep_for(2ms);
}

TEST(KitServers, KnowAClientBeforeItsRegisterIsAnsweredAndForgetItBeforeItsUnregisterIs)
{
    constexpr int Rounds = 20;
    {
        SCOPED_TRACE("simulator with a responder");
        Simulator server(OwnAddress());
        server.SetResponder([](Testing::IncomingRequest const&, auto respond) {
            respond(Testing::Response{std::string("OK"), {}, {}});
            return true;
        });
        server.SetTranscript(SlowOnReplies);
        server.Start();
        for (int round = 0; round < Rounds; ++round) {
            IpcClient client(82, 100 + round,
                             Testing::ClientOptionsFor(server.Address(), server.Port()));
            ASSERT_TRUE(client.Start());
            auto const answers = server.SendEvent("ping", 82);
            ASSERT_EQ(answers.size(), 1u) << "round " << round;
            EXPECT_EQ(answers[0].answer, "UNHANDLED");
            ASSERT_TRUE(client.Stop());
            EXPECT_TRUE(server.Clients().empty()) << "round " << round;
        }
    }
    {
        SCOPED_TRACE("replay, events on demand");
        Testing::Conversation conversation;
        for (int round = 0; round < Rounds; ++round) {
            ConversationEntry registered;
            registered.client = 83;
            registered.sent = "register:83:1983";
            registered.answer = "OK";
            ConversationEntry event;
            event.kind = ConversationEntry::Kind::Event;
            event.client = 83;
            event.sent = std::string(Protocol::RequestPrefix) + "ping";
            event.answer = "UNHANDLED";
            ConversationEntry unregistered = registered;
            unregistered.sent = "unregister:83";
            conversation.entries.insert(conversation.entries.end(),
                                        {registered, event, unregistered});
        }
        Testing::ReplayOptions options;
        options.events = Testing::ReplayOptions::Events::OnDemand;
        Testing::Replay replay(conversation, options, OwnAddress());
        replay.SetTranscript(SlowOnReplies);
        replay.Start();
        for (int round = 0; round < Rounds; ++round) {
            IpcClient client(83, 100 + round,
                             Testing::ClientOptionsFor(replay.Address(), replay.Port()));
            ASSERT_TRUE(client.Start());
            ASSERT_TRUE(replay.SendNextEvent()) << "round " << round;
            ASSERT_TRUE(client.Stop());
            EXPECT_TRUE(replay.Clients().empty()) << "round " << round;
        }
        EXPECT_TRUE(replay.WaitUntilDone(5s));
        EXPECT_TRUE(replay.Matches()) << replay.Differences();
    }
}

}  // namespace
