// `orva-ipc monitor --conversation`, the real binary: a capture of tests/data recorded as its
// golden conversation, byte for byte and the same every time, and ConversationFromCapture giving
// the same; what a cut capture or one that breaks off leaves behind; and a live recording stopped
// by a signal, which must leave a whole file.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <testing/Conversation.h>

#include "CaptureFile.h"
#include "ChildProcess.h"
#include "ConversationFromCapture.h"
#include "IsolatedNetwork.h"
#include "PacketCapture.h"
#include "TemporaryDirectory.h"
#include "WaitFor.h"

namespace {

using namespace std::chrono_literals;
using namespace Orva::Ipc::TestSupport;
using Orva::Ipc::Monitor::CaptureError;
using Orva::Ipc::Monitor::ConversationFromCapture;
using Orva::Ipc::Testing::ConversationEntry;
using Strings = std::vector<std::string>;

constexpr auto Bound = 10s;
std::string const Data = ORVA_IPC_TEST_DATA;

Strings Cli(Strings args)
{
    args.insert(args.begin(), ORVA_IPC_CLI);
    return args;
}

std::string Contents(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Strings Names(std::string const& directory)
{
    // Not readdir: where off_t and ino_t have 32 bits it fails on a file system with larger
    // inode numbers, as under the emulator.
    Strings names;
    for (auto const& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    return names;
}

// What `message` must hold, for a failure that shows the whole of it.
void ExpectHolds(std::string const& message, std::string const& part)
{
    EXPECT_NE(message.find(part), std::string::npos) << message;
}

TEST(MonitorConversation, RecordsACaptureAsItsGoldenConversationTheSameEveryTime)
{
    TemporaryDirectory directory;
    std::string const capture = Data + "/conversation.pcap";
    std::string const golden = Contents(Data + "/conversation.conv");
    ASSERT_FALSE(golden.empty());
    // The second run replaces the first one's file whole.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        RunResult const result = RunToEnd(
            Cli({"monitor", "--read", capture, "--conversation", directory.File("out.conv")}),
            Bound);
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        EXPECT_EQ(result.errors, "orva-ipc: monitor: wrote 6 exchanges and 2 events to " +
                                     directory.File("out.conv") + "\n");
        EXPECT_EQ(Contents(directory.File("out.conv")), golden);
    }
    EXPECT_EQ(Names(directory.Path()), Strings{"out.conv"});
    // A count of one is said in the singular.
    RunResult const one = RunToEnd(Cli({"monitor", "--read", Data + "/empty-event.pcap",
                                        "--conversation", directory.File("out.conv")}),
                                   Bound);
    EXPECT_EQ(one.errors, "orva-ipc: monitor: wrote 1 exchange and 4 events to " +
                              directory.File("out.conv") + "\n");

    // The simulator's way in, straight from the capture, reads the same conversation.
    auto const read = Orva::Ipc::Testing::ParseConversation(golden, "conversation.conv");
    EXPECT_EQ(ConversationFromCapture(capture, std::nullopt).entries, read.entries);
    // Narrowed to client 3: client 4's event goes, the requests of no known client stay.
    auto const three = ConversationFromCapture(capture, 3);
    EXPECT_EQ(three.entries.size(), read.entries.size() - 1);
    for (auto const& entry : three.entries)
        EXPECT_NE(entry.client, 4);
}

TEST(MonitorConversation, LeavesOutWhatTheCaptureCutAndSaysWhichFrame)
{
    TemporaryDirectory directory;
    std::string const capture = directory.File("cut.pcap");
    WriteCapture(capture, {{40000, 1901, "orva:ipc:1.0:get:Hostname"},
                           {1901, 40000, "OK\r\norva-device\r\n", 14 + 20 + 8 + 4},
                           {40001, 1901, "orva:ipc:1.0:get:Dhcp"},
                           {1901, 40001, "OK\r\ntrue\r\n"}});
    RunResult const result = RunToEnd(
        Cli({"monitor", "--read", capture, "--conversation", directory.File("cut.conv")}), Bound);
    EXPECT_EQ(result.exitCode, 1);
    ExpectHolds(result.errors, "orva-ipc: monitor: 1 exchanges or events are not in the "
                               "conversation: the capture holds a datagram of each only in part "
                               "(the first: frame 1, orva:ipc:1.0:get:Hostname)");
    // The rest is recorded, and the file is one that its readers take.
    EXPECT_EQ(Contents(directory.File("cut.conv")),
              "{\"orva-ipc-conversation\":1}\n"
              "{\"client\":null,\"request\":\"get:Dhcp\",\"reply\":\"OK\\r\\ntrue\\r\\n\","
              "\"ms\":1}\n");

    try {
        ConversationFromCapture(capture, std::nullopt);
        ADD_FAILURE() << "a cut capture was taken whole";
    } catch (CaptureError const& error) {
        EXPECT_EQ(std::string(error.what()), capture +
                                                 ": frame 1: a datagram captured only in part "
                                                 "(orva:ipc:1.0:get:Hostname)");
    }
}

TEST(MonitorConversation, ACaptureThatBreaksOffLeavesTheOldFileAndNoPartOfANewOne)
{
    TemporaryDirectory directory;
    std::string const capture = directory.File("broken.pcap");
    std::string whole = Contents(Data + "/conversation.pcap");
    {
        std::ofstream(capture, std::ios::binary) << whole.substr(0, whole.size() - 5);
        std::ofstream(directory.File("out.conv")) << "kept\n";
    }
    RunResult const result = RunToEnd(
        Cli({"monitor", "--read", capture, "--conversation", directory.File("out.conv")}), Bound);
    EXPECT_EQ(result.exitCode, 1);
    ExpectHolds(result.errors, "reading the capture at frame 14: ");
    EXPECT_EQ(Contents(directory.File("out.conv")), "kept\n");
    EXPECT_EQ(Names(directory.Path()).size(), 2u) << "a part of the new file was left";

    try {
        ConversationFromCapture(capture, std::nullopt);
        ADD_FAILURE() << "a broken capture was read";
    } catch (CaptureError const& error) {
        ExpectHolds(error.what(), capture + ": reading the capture at frame 14: ");
    }
    // Nor is the capture itself written over.
    RunResult const over =
        RunToEnd(Cli({"monitor", "--read", capture, "--conversation", capture}), Bound);
    EXPECT_EQ(over.exitCode, 2);
    EXPECT_EQ(Contents(capture).size(), whole.size() - 5);
}

TEST(MonitorConversation, ALiveRecordingStoppedByASignalIsAWholeConversation)
{
    if (!InIsolatedNetwork() || ::geteuid() != 0)
        GTEST_SKIP() << "needs root in a private network namespace, to capture only this test";
    // qemu-user lacks the ioctls a packet socket's setup takes; the device itself has them.
    if (!std::string(ORVA_IPC_EMULATOR_TEXT).empty())
        GTEST_SKIP() << "no live capture under the emulator";
    TemporaryDirectory directory;
    std::string const file = directory.File("live.conv");

    ChildProcess sim({ORVA_IPC_SIM});
    ASSERT_TRUE(sim.WaitForOutput("listening on 127.0.0.1:1901", Bound)) << sim.Errors();
    ChildProcess monitor(Cli({"monitor", "--conversation", file}));
    ASSERT_TRUE(monitor.WaitForErrors("monitoring lo", Bound)) << monitor.Errors();
    RunResult const get = RunToEnd(Cli({"--client-id", "3", "get", "Hostname"}), Bound);
    ASSERT_EQ(get.exitCode, 0) << get.errors;

    // Each entry is in the file as soon as it is complete, before the monitor stops.
    ASSERT_TRUE(
        WaitFor([&] { return Contents(file).find("unregister:3") != std::string::npos; }, Bound))
        << Contents(file);
    monitor.Signal(SIGINT);
    EXPECT_EQ(monitor.WaitForExit(Bound), 0) << monitor.Errors();

    auto const conversation = Orva::Ipc::Testing::ReadConversation(file);
    Strings sent;
    for (auto const& entry : conversation.entries) {
        EXPECT_EQ(entry.kind, ConversationEntry::Kind::Exchange);
        EXPECT_TRUE(entry.answer.has_value()) << entry.sent;
        sent.push_back(entry.sent);
    }
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].rfind("register:3:1903", 0), 0u) << sent[0];
    EXPECT_EQ(sent[1], "get:Hostname");
    EXPECT_EQ(sent[2], "unregister:3");
    EXPECT_EQ(conversation.entries[0].client, 3);
    EXPECT_EQ(conversation.entries[2].client, 3);
}

}  // namespace
