// The client against a scripted server: lifecycle, the request channel, subscriptions and
// dispatch. Runs in the isolated network, so the fixed ports are this process's own.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "IpcClient.h"
#include "IpcClient/protocol/WireFormat.h"
#include "UdpProtocol.h"

#include "FakeServer.h"
#include "LogCapture.h"
#include "ProcessState.h"
#include "WaitFor.h"

namespace {

using namespace std::chrono_literals;
using namespace Orva::Ipc;
using namespace Orva::Ipc::TestSupport;
using Strings = std::vector<std::string>;

// Messages of the engine's own records (file "IpcClient").
Strings EngineMessages(LogCapture const& capture)
{
    Strings messages;
    for (auto const& record : capture.Records())
        if (record.file == "IpcClient")
            messages.push_back(record.message);
    return messages;
}

bool PortIsTaken(std::uint16_t port)
{
    boost::asio::io_context context;
    boost::asio::ip::udp::socket socket(context);
    socket.open(boost::asio::ip::udp::v4());
    boost::system::error_code error;
    socket.bind({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    return error == boost::asio::error::address_in_use;
}

// The inodes of this process's sockets bound to 127.0.0.1 on one of `ports`.
std::set<ino_t> SocketsOnPorts(std::set<std::uint16_t> const& ports, bool except = false)
{
    std::set<ino_t> found;
    DIR* descriptors = ::opendir("/proc/self/fd");
    if (descriptors == nullptr)
        return found;
    while (dirent* entry = ::readdir(descriptors)) {
        int const descriptor = std::atoi(entry->d_name);
        struct stat status
        {};
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (entry->d_name[0] == '.' || ::fstat(descriptor, &status) != 0 ||
            !S_ISSOCK(status.st_mode) ||
            ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            address.sin_family != AF_INET || (ports.count(ntohs(address.sin_port)) == 0) != except)
            continue;
        found.insert(status.st_ino);
    }
    ::closedir(descriptors);
    return found;
}

// The inodes of the sockets that a child started through the shell holds, as it reports them.
std::set<ino_t> SocketsOfAChild()
{
    std::set<ino_t> found;
    FILE* child = ::popen("for f in /proc/$$/fd/*; do readlink \"$f\"; done", "r");
    if (child == nullptr)
        return found;
    char line[256];
    while (std::fgets(line, sizeof line, child) != nullptr) {
        unsigned long long inode = 0;
        if (std::sscanf(line, "socket:[%llu]", &inode) == 1)
            found.insert(static_cast<ino_t>(inode));
    }
    ::pclose(child);
    return found;
}

// Forwards every record to the server through a client, as an application's sink might, and
// notes each message with the thread it came on. Shared with the sink, which may still run on
// another thread after the object has gone.
class ForwardingSink
{
public:
    struct Note
    {
        std::thread::id thread;
        std::string message;
    };

    explicit ForwardingSink(IpcClient& client) : previousLevel(QorGetLogLevel())
    {
        QorSetLogLevel(QorLogLevelError);
        QorSetLogSink([state = state, &client](QorLogLevel, std::string_view message,
                                               std::string_view, std::string_view, int) {
            {
                std::lock_guard lock(state->mutex);
                state->notes.push_back({std::this_thread::get_id(), std::string(message)});
            }
            client.Log(3, "@" + std::string(message));
        });
    }

    ~ForwardingSink()
    {
        QorSetLogSink({});
        QorSetLogLevel(previousLevel);
    }

    std::vector<Note> Notes() const
    {
        std::lock_guard lock(state->mutex);
        return state->notes;
    }

private:
    struct State
    {
        std::mutex mutex;
        std::vector<Note> notes;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    QorLogLevel previousLevel;
};

std::chrono::milliseconds Since(std::chrono::steady_clock::time_point begin)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 begin);
}

// What handlers saw, read by the test after the answer came back through a socket: an order that
// ThreadSanitizer cannot see, hence the lock.
template <typename T>
class Seen
{
public:
    template <typename Update>
    void Change(Update update)
    {
        std::lock_guard lock(mutex);
        update(value);
    }

    T Get() const
    {
        std::lock_guard lock(mutex);
        return value;
    }

private:
    mutable std::mutex mutex;
    T value{};
};

// --- lifecycle -----------------------------------------------------------------------------------

TEST(IpcClientLifecycle, StartRegistersAndStopUnregistersOnce)
{
    FakeServer server;
    LogCapture capture;
    IpcClient client(5, 1234);
    EXPECT_EQ(client.GetIpcClientId(), 5);
    EXPECT_EQ(client.GetIpcProcessId(), 1234);
    EXPECT_TRUE(PortIsTaken(1905));

    ASSERT_TRUE(client.Start());
    EXPECT_EQ(server.SendEvent("orva:ipc:1.0:ping", 1905), "UNHANDLED");
    EXPECT_TRUE(client.Stop());
    EXPECT_TRUE(client.Stop());

    EXPECT_EQ(server.Requests(), (Strings{"register:5:1905", "unregister:5"}));
    EXPECT_TRUE(EngineMessages(capture).empty());
    EXPECT_TRUE(client.GetIpcClientId() == 5 && client.GetIpcProcessId() == 1234);
}

// The wrapped port stays above 1023, so that an unprivileged run in the shared network may bind it.
TEST(IpcClientLifecycle, ListenerPortWrapsToSixteenBitsButRegisterLineDoesNot)
{
    FakeServer server;
    IpcClient client(65000, 1);
    ASSERT_TRUE(client.Start());
    EXPECT_EQ(server.Requests().at(0), "register:65000:66900");
    EXPECT_EQ(server.SendEvent("orva:ipc:1.0:ping", 1364), "UNHANDLED");
}

// On the server's own port the client's listener would answer the client's requests itself, so
// that every request seemed to succeed with no server at all; on port 0 the system would bind a
// random port while the client registered port 0. Both ids are refused before anything is bound.
TEST(IpcClientLifecycle, IdWhoseEventPortIsTheServersOrZeroIsRefused)
{
    for (int id : {1, 1 + 65536, -1900, 63636}) {
        SCOPED_TRACE(id);
        EXPECT_THROW(IpcClient(id, 1), std::invalid_argument);
        EXPECT_THROW(IpcClient(id, 1, 100ms), std::invalid_argument);
    }
    EXPECT_FALSE(PortIsTaken(1901));
    EXPECT_FALSE(PortIsTaken(0));
}

TEST(IpcClientLifecycle, SecondClientWithTheSameIdentifierThrows)
{
    IpcClient first(7, 1);
    EXPECT_THROW(IpcClient(7, 2), std::exception);
}

// Stop is final only after Start: before it, Stop does nothing, and Start still works.
TEST(IpcClientLifecycle, StopBeforeStartSendsAndLogsNothingAndLeavesStartPossible)
{
    FakeServer server;
    LogCapture capture;
    {
        IpcClient client(8, 1);
        EXPECT_TRUE(client.Stop());
        EXPECT_FALSE(server.WaitForRequests(1, 100ms));
        EXPECT_TRUE(capture.Records().empty());

        EXPECT_TRUE(client.Start());
        EXPECT_TRUE(client.Send("status:0:8:1", true));
    }
    EXPECT_EQ(server.Requests(), (Strings{"register:8:1908", "status:0:8:1", "unregister:8"}));
    EXPECT_TRUE(EngineMessages(capture).empty());
}

// A child that the application starts must not keep the client's ports bound after the
// application has gone; so none of the client's sockets, the sender's fresh ones included, may
// reach it.
TEST(IpcClientLifecycle, ChildProcessHoldsNoneOfItsSockets)
{
    FakeServer server;
    // The server's own sockets; every socket opened after them is the client's.
    std::set<ino_t> const before = SocketsOnPorts({}, true);
    IpcClient client(17, 1);
    ASSERT_TRUE(client.Start());
    // Sent without waiting, so the sender moves to a fresh socket; the answered one after it
    // changes the port again.
    ASSERT_TRUE(client.Send("status:0:17:1", false));
    ASSERT_TRUE(client.Send("status:1:17:1", true));
    std::set<ino_t> own;
    for (ino_t inode : SocketsOnPorts({}, true))
        if (before.count(inode) == 0)
            own.insert(inode);
    ASSERT_EQ(SocketsOnPorts({1917}).size(), 1u);
    ASSERT_GE(own.size(), 2u);

    std::set<ino_t> const child = SocketsOfAChild();
    for (ino_t inode : own)
        EXPECT_EQ(child.count(inode), 0u) << "socket " << inode;
}

TEST(IpcClientLifecycle, DestructionWithoutStopUnregisters)
{
    FakeServer server;
    {
        IpcClient client(9, 1);
        ASSERT_TRUE(client.Start());
    }
    ASSERT_TRUE(server.WaitForRequests(2));
    EXPECT_EQ(server.Requests(), (Strings{"register:9:1909", "unregister:9"}));
    EXPECT_FALSE(PortIsTaken(1909));
}

TEST(IpcClientLifecycle, SecondStartIsRefused)
{
    FakeServer server;
    LogCapture capture;
    IpcClient client(10, 1);
    // A Stop before Start changes nothing; the one after it is final.
    EXPECT_EQ(client.GetState(), IpcClientState::NotStarted);
    EXPECT_TRUE(client.Stop());
    EXPECT_EQ(client.GetState(), IpcClientState::NotStarted);
    ASSERT_TRUE(client.Start());
    EXPECT_EQ(client.GetState(), IpcClientState::Started);
    EXPECT_FALSE(client.Start());
    EXPECT_TRUE(client.Stop());
    EXPECT_EQ(client.GetState(), IpcClientState::Stopped);
    EXPECT_FALSE(client.Start());
    EXPECT_EQ(client.GetState(), IpcClientState::Stopped);

    EXPECT_EQ(server.Requests(), (Strings{"register:10:1910", "unregister:10"}));
    Strings const refused(2, "[10] Start refused: the client has been started before.");
    EXPECT_EQ(EngineMessages(capture), refused);
}

// The README's first program without a server: its records as the stand-in platform prints them,
// which the README shows.
std::string ReadmeShows(LogCapture const& capture)
{
    std::string printed;
    for (auto const& record : capture.Records())
        if (record.level >= QorLogLevelError)
            printed += fmt::format("[{}] {} ({}, {}:{})\n", static_cast<int>(record.level),
                                   record.message, record.function, record.file, record.line);
    return printed;
}

std::string Readme()
{
    std::ifstream in(ORVA_IPC_README);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The one lifecycle test that must sit out the engine's full reply wait; its client is the
// README's first program's, id 5.
TEST(IpcClientLifecycle, StartWithoutAnswerFailsAfterTheReplyWaitAndStopStillCleansUp)
{
    FakeServer server;
    server.AnswerNothing();
    LogCapture capture;
    IpcClient client(5, 1);

    auto const begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Start());
    auto const waited = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(waited, 14900ms);
    EXPECT_LT(waited, 20s);

    EXPECT_EQ(EngineMessages(capture),
              (Strings{"[5] No reply from 127.0.0.1:1901 within 15000 ms (is the server running?).",
                       "[5] Send failed (Command = 'orva:ipc:1.0:register:5:1905').",
                       "[5] Send register command failed."}));
    std::string const printed = ReadmeShows(capture);
    EXPECT_NE(Readme().find("```text\n" + printed + "```\n"), std::string::npos)
        << "README.md should show, as printed:\n"
        << printed;
    EXPECT_TRUE(client.Stop());
    EXPECT_EQ(server.Requests(), Strings{"register:5:1905"});
    EXPECT_FALSE(PortIsTaken(1905));
}

// --- request channel -----------------------------------------------------------------------------

TEST(IpcClientSend, ClassifiesRepliesByTheirFirstBytes)
{
    struct Case
    {
        std::string reply;
        bool success;
    };
    Case const cases[] = {
        {"OK", true}, {"OKAY", true}, {"UNHANDLED", true}, {"UNHANDLED\r\nx", true},
        {"O", false}, {"ok", false},  {"UNHANDLE", false}, {"ERROR\r\n", false}};

    FakeServer server;
    IpcClient client(12, 1);
    ASSERT_TRUE(client.Start());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.reply);
        server.AnswerAll(c.reply);
        LogCapture capture;
        EXPECT_EQ(client.Send("get:Time", true), c.success);
        Strings expected;
        if (!c.success)
            expected.push_back(fmt::format(
                "[12] Send not successful (Command = 'orva:ipc:1.0:get:Time', Send Result = {}).",
                c.reply));
        EXPECT_EQ(EngineMessages(capture), expected);
    }
    EXPECT_EQ(server.RequestPeer().Received().back().text, "orva:ipc:1.0:get:Time");
}

TEST(IpcClientSend, FailsBeforeStartSayingFirstToCallStart)
{
    LogCapture capture;
    IpcClient client(13, 1);
    EXPECT_FALSE(client.Send("get:Time", true));
    EXPECT_EQ(capture.Messages(),
              (Strings{"[13] The client is not started: call Start before making requests.",
                       "Socket not open or send to socket failed.",
                       "[13] Send failed (Command = 'orva:ipc:1.0:get:Time')."}));
}

TEST(IpcClientSend, WithoutWaitReturnsOnceSent)
{
    FakeServer server;
    IpcClient client(14, 1);
    ASSERT_TRUE(client.Start());
    server.AnswerNothing();

    auto const begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.Send("restart", false));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    ASSERT_TRUE(server.WaitForRequests(2));
    EXPECT_EQ(server.Requests().back(), "restart");
    server.AnswerAll("OK");  // lets the destructor's unregister finish at once
}

TEST(IpcClientSend, RequestsOfOneClientAreServedOneAtATime)
{
    FakeServer server;
    server.SetScript([](std::string_view line) {
        return std::vector<PeerReply>{{"OK", line == "slow" ? 300ms : 0ms}};
    });
    IpcClient client(15, 1);
    ASSERT_TRUE(client.Start());

    std::thread slow([&] { EXPECT_TRUE(client.Send("slow", true)); });
    ASSERT_TRUE(server.WaitForRequests(2));
    std::thread fast([&] { EXPECT_TRUE(client.Send("fast", true)); });
    EXPECT_FALSE(server.WaitForRequests(3, 150ms));
    slow.join();
    fast.join();
    EXPECT_EQ(server.Requests(), (Strings{"register:15:1915", "slow", "fast"}));
}

// Readers parse the reply under the request lock; were the parse left until after Send returned,
// another thread's request would empty or replace the buffer in between.
TEST(IpcClientSend, EveryConcurrentReaderGetsTheValueOfItsOwnKey)
{
    FakeServer server;
    server.SetScript([](std::string_view line) {
        std::string_view const key = line.substr(line.find(':') + 1);
        return std::vector<PeerReply>{{ValueReply({"value-of-" + std::string(key)})}};
    });
    IpcClient client(16, 1);
    ASSERT_TRUE(client.Start());

    constexpr int threads = 8;
    constexpr int readsPerThread = 60;
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; ++t)
        readers.emplace_back([&, t] {
            for (int i = 0; i < readsPerThread; ++i) {
                std::string const key = fmt::format("k{}_{}", t, i);
                std::string value;
                if (!client.GetValue(key, value) || value != "value-of-" + key)
                    ++wrong;
            }
        });
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A plain server answers every request once, in order. The answer to a request sent without
// waiting comes back while the next request waits (the server sends it just before that
// request's reply, to where the first request came from); the read must get its own value.
TEST(IpcClientSend, AnswerToARequestThatDidNotWaitNeverReachesTheNextRead)
{
    FakeServer server;
    std::mutex mutex;
    boost::asio::ip::udp::endpoint noWaitSource;  // guarded by mutex
    server.RequestPeer().SetScript([&](Datagram const& request) {
        std::string const line = request.text.substr(Wire::RequestPrefix.size());
        std::lock_guard lock(mutex);
        if (line.rfind("log:", 0) == 0) {
            noWaitSource = request.source;
            return std::vector<PeerReply>{};
        }
        if (line.rfind("get:", 0) == 0)
            server.RequestPeer().SendTo("OK\r\nanswer-to-log\r\n", noWaitSource);
        return std::vector<PeerReply>{{line.rfind("get:", 0) == 0
                                           ? ValueReply({"value-of-" + line.substr(4)})
                                           : std::string("OK")}};
    });
    IpcClient client(18, 1);
    ASSERT_TRUE(client.Start());

    int wrong = 0;
    for (int i = 0; i < 200; ++i) {
        std::string const key = fmt::format("k{}", i);
        std::string value;
        bool const sent = client.Send(fmt::format("log:6:@line {}", i), false);
        if (!sent || !client.GetValue(key, value) || value != "value-of-" + key)
            ++wrong;
    }
    EXPECT_EQ(wrong, 0);
}

// A request that cannot travel as one datagram is refused before anything leaves: the system
// would refuse it, and before that it used to escape as an exception.
TEST(IpcClientSend, RequestThatCannotFitIntoOneDatagramIsRefusedBeforeSending)
{
    FakeServer server;
    IpcClient client(19, 1);
    ASSERT_TRUE(client.Start());
    std::size_t const room = UdpSender::MaxDatagramSize - Wire::RequestPrefix.size();
    std::string value;

    struct Case
    {
        char const* name;
        std::function<bool()> request;
        bool sent;
    };
    Case const cases[] = {
        {"key of 70,000 bytes", [&] { return client.GetValue(std::string(70000, 'k'), value); },
         false},
        {"value of 70,000 bytes", [&] { return client.SetValue("Key", std::string(70000, 'v')); },
         false},
        {"line one byte too long", [&] { return client.Send(std::string(room + 1, 'x'), true); },
         false},
        {"line that just fits", [&] { return client.Send(std::string(room, 'x'), true); }, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server.ClearRequests();
        LogCapture capture;
        bool result = false;
        EXPECT_NO_THROW(result = c.request());
        EXPECT_EQ(result, c.sent);
        if (c.sent) {
            ASSERT_TRUE(server.WaitForRequests(1));
            EXPECT_EQ(server.Requests()[0].size(), room);
        } else {
            EXPECT_FALSE(server.WaitForRequests(1, 100ms));
            auto const messages = EngineMessages(capture);
            ASSERT_FALSE(messages.empty());
            EXPECT_EQ(messages[0].rfind("[19] Send refused: ", 0), 0u) << messages[0];
            EXPECT_NE(messages[0].find("bytes do not fit into one datagram"), std::string::npos);
        }
    }
}

// A reply cut by the receive buffer is not read as values; one of exactly its size is whole.
TEST(IpcClientSend, ReplyLongerThanTheReceiveBufferFailsTheRead)
{
    FakeServer server;
    IpcClient client(22, 1);
    ASSERT_TRUE(client.Start());
    struct Case
    {
        std::size_t size;
        bool read;
    };
    for (auto const& c : {Case{1000, true}, Case{1001, false}, Case{4000, false}}) {
        SCOPED_TRACE(c.size);
        // "OK" CR LF, the value, CR LF: the value fills the rest.
        std::string const content(c.size - 6, 'v');
        server.AnswerAll(ValueReply({content}));
        LogCapture capture;
        std::string value = "unset";
        auto const begin = std::chrono::steady_clock::now();
        EXPECT_EQ(client.GetValue("Long", value), c.read);
        EXPECT_LT(Since(begin), 5s);
        EXPECT_EQ(value, c.read ? content : "unset");
        EXPECT_EQ(
            capture.Contains(fmt::format(
                "Discarded reply of {} bytes: longer than the 1000-byte receive buffer.", c.size)),
            !c.read);
    }
}

// --- a log sink that forwards through the client -------------------------------------------------

// No record is written while the request lock is held: the records of a failed request reach
// the sink once its lock is free, so that a sink may forward them through the same client. The
// forward of a record that a forward caused is refused, so the failures do not feed each other.
TEST(IpcClientSink, RecordsOfARequestReachTheSinkOnceItsLockIsFree)
{
    FakeServer server;
    server.AnswerByLine({{"get:Bad", "ERROR"}, {"log:3:@[23] Send failed.", "ERROR"}});
    IpcClient client(23, 1);
    ASSERT_TRUE(client.Start());
    ForwardingSink sink(client);

    std::string value;
    auto const begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.GetValue("Bad", value));
    EXPECT_LT(Since(begin), 5s);

    EXPECT_EQ(server.Requests(),
              (Strings{"register:23:1923", "get:Bad",
                       "log:3:@[23] Send not successful (Command = 'orva:ipc:1.0:get:Bad', Send "
                       "Result = ERROR).",
                       "log:3:@[23] Send failed."}));
    // The failed forward's own records went to the sink, but no further forward went out.
    EXPECT_EQ(sink.Notes().size(), 4u);
}

// Two clients, a sink that forwards every record through both, a thread reading on each, and a
// server that fails every request: the records of each failure reach the sink only once its
// request lock is free, so neither thread can wait for a lock the other holds while that one
// waits for its own. A deadlock would last for good, so the test ends the process rather than
// hang.
TEST(IpcClientSink, ForwardingThroughTwoClientsFromTwoThreadsAlwaysProgresses)
{
    FakeServer server;
    server.SetScript([](std::string_view line) {
        return std::vector<PeerReply>{{line.rfind("register:", 0) == 0 ? "OK" : "ERROR"}};
    });
    IpcClient first(25, 1);
    IpcClient second(26, 1);
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(second.Start());

    QorLogLevel const previousLevel = QorGetLogLevel();
    QorSetLogLevel(QorLogLevelError);
    auto const forwarded = std::make_shared<std::atomic<int>>(0);
    QorSetLogSink([forwarded, &first, &second](QorLogLevel, std::string_view, std::string_view,
                                               std::string_view, int) {
        ++*forwarded;
        first.Log(3, "@forwarded");
        second.Log(3, "@forwarded");
    });
    constexpr int reads = 5;
    std::atomic<int> done{0};
    auto const reading = [&](IpcClient& client) {
        for (int i = 0; i < reads; ++i) {
            std::string value;
            EXPECT_FALSE(client.GetValue("Key", value));
            ++done;
        }
    };
    std::thread onFirst(reading, std::ref(first));
    std::thread onSecond(reading, std::ref(second));
    if (!WaitFor([&] { return done == 2 * reads; }, 60s)) {
        std::fprintf(stderr, "deadlock: %d of %d reads done\n", done.load(), 2 * reads);
        std::_Exit(1);
    }
    onFirst.join();
    onSecond.join();
    QorSetLogSink({});
    QorSetLogLevel(previousLevel);
    EXPECT_GT(forwarded->load(), 2 * reads);
}

// A record written on the client's I/O thread (here: a datagram from an unexpected source during
// a wait) must not make that thread wait for the request lock, or the waiting request's reply
// would never be handed over: the forward is refused at once, and the request gets its reply.
TEST(IpcClientSink, ForwardingFromTheIoThreadIsRefusedAtOnce)
{
    FakeServer server;
    server.SetScript([](std::string_view line) {
        if (line != "get:Name")
            return std::vector<PeerReply>{{"OK"}};
        return std::vector<PeerReply>{{"OK\r\nforged\r\n", 0ms, true},
                                      {ValueReply({"device"}), 50ms}};
    });
    IpcClient client(24, 1);
    ASSERT_TRUE(client.Start());
    ForwardingSink sink(client);

    std::string value;
    auto const begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.GetValue("Name", value));
    EXPECT_LT(Since(begin), 5s);
    EXPECT_EQ(value, "device");

    auto const notes = sink.Notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].message.rfind("Discarded reply from unexpected source", 0), 0u);
    EXPECT_NE(notes[0].thread, std::this_thread::get_id());
    EXPECT_EQ(server.Requests().back(), "get:Name");
}

// --- subscriptions and dispatch ------------------------------------------------------------------

class IpcClientEvents : public testing::Test
{
protected:
    static constexpr int id = 20;
    static constexpr std::uint16_t port = 1920;

    void SetUp() override { ASSERT_TRUE(client.Start()); }

    std::optional<std::string> Event(std::string const& text, std::chrono::milliseconds limit = 5s)
    {
        return server.SendEvent(text, port, limit);
    }

    FakeServer server;
    IpcClient client{id, 1};
};

TEST_F(IpcClientEvents, HandlersAreOfferedTheEventInSubscriptionOrderUntilOneHandlesIt)
{
    Seen<std::vector<int>> calls;
    auto record = [&](int handler) { calls.Change([&](auto& list) { list.push_back(handler); }); };
    EventHandler const first{[&](IpcEventData&) { record(1); }, ""};
    EventHandler const second{[&](IpcEventData& event) {
                                  record(2);
                                  event.handled = true;
                              },
                              ""};
    EventHandler const third{[&](IpcEventData&) { record(3); }, ""};
    EXPECT_EQ(client += first, 1u);
    EXPECT_EQ(client += second, 2u);
    EXPECT_EQ(client += third, 3u);

    EXPECT_EQ(Event("orva:ipc:1.0:ev"), "OK");
    EXPECT_EQ(calls.Get(), (std::vector<int>{1, 2}));
}

TEST_F(IpcClientEvents, NamesMatchExactlyAndAnEmptyNameMatchesAll)
{
    Seen<Strings> named, any;
    client += EventHandler{[&](IpcEventData& event) {
                               named.Change([&](Strings& names) { names.push_back(event.name); });
                           },
                           "ev"};
    client += EventHandler{[&](IpcEventData& event) {
                               any.Change([&](Strings& names) { names.push_back(event.name); });
                           },
                           ""};

    for (auto const* text : {"orva:ipc:1.0:EV", "orva:ipc:1.0:ev2", "orva:ipc:1.0:ev:x"})
        EXPECT_EQ(Event(text), "UNHANDLED") << text;
    EXPECT_EQ(named.Get(), Strings{"ev"});
    EXPECT_EQ(any.Get(), (Strings{"EV", "ev2", "ev"}));
}

TEST_F(IpcClientEvents, EmptyCallbackIsRefusedWithoutUsingAnIdentifier)
{
    EventHandler const handling{[](IpcEventData& event) { event.handled = true; }, ""};
    EXPECT_EQ(client += EventHandler{}, 0u);
    EXPECT_EQ(client += handling, 1u);
    EXPECT_EQ(Event("orva:ipc:1.0:ev"), "OK");
}

TEST_F(IpcClientEvents, UnsubscribedHandlerIsNotCalledAgain)
{
    std::atomic<int> calls{0};
    auto const subscription = client += EventHandler{[&](IpcEventData& event) {
                                                         ++calls;
                                                         event.handled = true;
                                                     },
                                                     ""};
    EXPECT_EQ(Event("orva:ipc:1.0:ev"), "OK");
    client -= 0;
    client -= subscription + 1;
    client -= subscription;
    EXPECT_EQ(Event("orva:ipc:1.0:ev"), "UNHANDLED");
    EXPECT_EQ(calls.load(), 1);
}

// -= from another thread while the handler runs returns only once that handler has finished,
// and the handler is never called after -= has returned.
TEST_F(IpcClientEvents, UnsubscribeWhileTheHandlerRunsWaitsForItAndEndsItsCalls)
{
    Hold hold;
    Latch entered;
    std::atomic<bool> finished{false};
    std::atomic<bool> removed{false};
    std::atomic<int> callsAfterRemoval{0};
    auto const subscription = client += EventHandler{[&](IpcEventData& event) {
                                                         if (removed)
                                                             ++callsAfterRemoval;
                                                         entered.Signal();
                                                         hold.Wait();
                                                         finished = true;
                                                         event.handled = true;
                                                     },
                                                     ""};
    server.EventPeer().SendTo("orva:ipc:1.0:ev", {boost::asio::ip::address_v4::loopback(), port});
    ASSERT_TRUE(entered.WaitFor(1));

    std::atomic<pid_t> removerId{0};
    bool finishedAtReturn = false;
    std::thread remover([&] {
        removerId = static_cast<pid_t>(::syscall(SYS_gettid));
        client -= subscription;
        finishedAtReturn = finished;
        removed = true;
    });
    // Asleep on the handler lock that the running handler holds.
    EXPECT_TRUE(WaitFor([&] { return removerId != 0 && IsSleeping(removerId); }));
    hold.Release();
    remover.join();

    EXPECT_TRUE(finishedAtReturn);
    // The held event's own answer goes out after its handler returned, possibly after -= did:
    // take it first, so that it is not read as the answer to the next event.
    ASSERT_TRUE(server.EventPeer().WaitForReceived(1));
    EXPECT_EQ(server.EventPeer().Received().front().text, "OK");
    EXPECT_EQ(Event("orva:ipc:1.0:ev"), "UNHANDLED");
    EXPECT_EQ(callsAfterRemoval.load(), 0);
}

TEST_F(IpcClientEvents, DatagramsThatAreNoEventsAreAnsweredError)
{
    std::atomic<int> calls{0};
    client += EventHandler{[&](IpcEventData&) { ++calls; }, ""};
    for (auto const* text : {"orva:ipc:1.0", "orva:ipc:", "hello", "ORVA:ipc:1.0:ev"})
        EXPECT_EQ(Event(text), "ERROR") << text;
    EXPECT_EQ(Event("orva:ipc:1.0:"), "UNHANDLED");
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(IpcClientEvents, HandlerReceivesTheParsedEventAndItsSource)
{
    Seen<std::optional<IpcEventData>> events;
    client += EventHandler{[&](IpcEventData& event) {
                               events.Change([&](auto& last) { last = event; });
                               event.handled = true;
                           },
                           "ip"};

    EXPECT_EQ(Event("orva:ipc:2.3:ip:10.0.0.1:@a:b"), "OK");
    auto const seen = events.Get();
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->valid);
    EXPECT_EQ(seen->version, 2 * 256 + 3);
    EXPECT_EQ(seen->args, (Strings{"10.0.0.1", "a:b"}));
    EXPECT_EQ(seen->source.family, AF_INET);
    EXPECT_EQ(seen->source.port, htons(server.EventPeer().Endpoint().port()));
    EXPECT_EQ(seen->source.address, 0x7F000001u);
}

TEST_F(IpcClientEvents, ThrowingHandlerIsLoggedAndItsEventGoesUnanswered)
{
    struct Case
    {
        char const* name;  // the event's name, which decides what the handler throws
        char const* record;
    };
    Case const cases[] = {
        {"standard", "[20] STL exception has occurred: boom"},
        {"other", "[20] Unknown exception has occurred."},
    };
    client += EventHandler{[](IpcEventData& event) {
                               if (event.name == "standard")
                                   throw std::runtime_error("boom");
                               if (event.name == "other")
                                   throw 42;  // not a std::exception: it used to end the process
                               event.handled = true;
                           },
                           ""};

    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        EXPECT_EQ(Event(std::string("orva:ipc:1.0:") + c.name, 300ms), std::nullopt);
        EXPECT_EQ(Event("orva:ipc:1.0:good"), "OK");
        auto const records = capture.Records();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.front().message, c.record);
        EXPECT_EQ(records.front().function, "ListenerReceiveCallback");
        EXPECT_EQ(records.front().file, "IpcClient");
    }
}

// The first 1000 bytes of a longer event parse as an event, but they are not the event the
// server sent: the handler must not act on them, and the server is told so.
TEST_F(IpcClientEvents, EventLongerThanTheBufferIsAnsweredErrorWithoutDispatch)
{
    std::string const prefix = "orva:ipc:1.0:long:@";
    Seen<std::vector<std::size_t>> lengths;
    client += EventHandler{[&](IpcEventData& event) {
                               lengths.Change(
                                   [&](auto& list) { list.push_back(event.args.at(0).size()); });
                               event.handled = true;
                           },
                           "long"};
    LogCapture capture;

    // Exactly the buffer is still a whole event.
    EXPECT_EQ(Event(prefix + std::string(1000 - prefix.size(), 'a')), "OK");
    EXPECT_EQ(Event(prefix + std::string(1001 - prefix.size(), 'a')), "ERROR");
    EXPECT_EQ(Event(prefix + std::string(1500 - prefix.size(), 'a')), "ERROR");

    EXPECT_EQ(lengths.Get(), std::vector<std::size_t>{1000 - prefix.size()});
    auto const engine = EngineMessages(capture);
    EXPECT_EQ(
        engine,
        (Strings{"[20] Event of 1001 bytes is longer than the 1000-byte buffer: answered ERROR.",
                 "[20] Event of 1500 bytes is longer than the 1000-byte buffer: answered ERROR."}));
}

TEST_F(IpcClientEvents, HandlerMaySendRequestsOnItsOwnClient)
{
    server.AnswerByLine({{"get:Hostname", ValueReply({"device-7"})}});
    Seen<std::string> hostname;
    client += EventHandler{[&](IpcEventData& event) {
                               std::string value;
                               event.handled = client.GetValue("Hostname", value);
                               hostname.Change([&](std::string& seen) { seen = value; });
                           },
                           "renamed"};

    EXPECT_EQ(Event("orva:ipc:1.0:renamed"), "OK");
    EXPECT_EQ(hostname.Get(), "device-7");
}

TEST(IpcClientEventsBeforeStart, WaitInTheSocketUntilStart)
{
    FakeServer server;
    IpcClient client(21, 1);
    client += EventHandler{[](IpcEventData& event) { event.handled = true; }, ""};
    EXPECT_EQ(server.SendEvent("orva:ipc:1.0:early", 1921, 100ms), std::nullopt);
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(server.EventPeer().WaitForReceived(1));
    EXPECT_EQ(server.EventAnswers(), Strings{"OK"});
}

}  // namespace
