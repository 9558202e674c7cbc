// The real orva-ipc-sim binary: its ready line, the state file across a kill -9, the refusal of a
// corrupt state file and of a taken port, events typed on its standard input, and a clean stop.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "IpcClient.h"

#include "WaitFor.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using udp = boost::asio::ip::udp;

// One run of the simulator with its standard streams on pipes.
class SimProcess
{
public:
    explicit SimProcess(std::vector<std::string> arguments)
    {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        arguments.insert(arguments.begin(), ORVA_IPC_SIM);
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, ORVA_IPC_SIM, &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        input = in[1];
        output = out[0];
        errors = err[0];
    }

    ~SimProcess()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            Wait(5s);
        }
        ::close(input);
        ::close(output);
        ::close(errors);
    }

    void Write(std::string const& line)
    {
        std::string const text = line + "\n";
        ASSERT_EQ(::write(input, text.data(), text.size()), ssize_t(text.size()));
    }

    // The next line of standard output, or nullopt when none came within `limit`.
    std::optional<std::string> ReadLine(std::chrono::milliseconds limit = 5s)
    {
        return ReadLineFrom(output, outputBuffer, limit);
    }

    // Reads output lines until one contains `text`; the lines read are kept in `Seen`.
    bool WaitForLine(std::string const& text, std::chrono::milliseconds limit = 5s)
    {
        auto const deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            auto const line = ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - Clock::now()));
            if (!line)
                return false;
            seen.push_back(*line);
            if (line->find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    // Everything on standard error up to the process's end.
    std::string Errors(std::chrono::milliseconds limit = 5s)
    {
        std::string text;
        while (auto line = ReadLineFrom(errors, errorBuffer, limit))
            text += *line + "\n";
        return text + errorBuffer;
    }

    void CloseInput()
    {
        ::close(input);
        input = -1;
    }

    void Signal(int signal) { ::kill(pid, signal); }

    // The exit status, or -1 when it did not end within `limit` (or was killed by a signal).
    int Wait(std::chrono::milliseconds limit = 5s)
    {
        int status = 0;
        bool const ended = Orva::Ipc::Test::WaitFor(
            [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
        if (!ended)
            return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::vector<std::string> const& Seen() const { return seen; }

private:
    static std::optional<std::string> ReadLineFrom(int fd, std::string& buffer,
                                                   std::chrono::milliseconds limit)
    {
        auto const deadline = Clock::now() + limit;
        while (true) {
            if (auto const newline = buffer.find('\n'); newline != std::string::npos) {
                std::string line = buffer.substr(0, newline);
                buffer.erase(0, newline + 1);
                return line;
            }
            auto const left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd poller{fd, POLLIN, 0};
            if (::poll(&poller, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[4096];
            ssize_t const got = ::read(fd, chunk, sizeof chunk);
            if (got <= 0)
                return std::nullopt;
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

    pid_t pid = -1;
    int input = -1;
    int output = -1;
    int errors = -1;
    std::string outputBuffer;
    std::string errorBuffer;
    std::vector<std::string> seen;
};

// One request and its reply over a plain socket, so that the test depends on nothing but bytes.
std::optional<std::string> Exchange(std::string const& line)
{
    boost::asio::io_context io;
    udp::socket socket(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    socket.send_to(boost::asio::buffer("orva:ipc:1.0:" + line),
                   udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 1901));
    pollfd poller{socket.native_handle(), POLLIN, 0};
    if (::poll(&poller, 1, 3000) <= 0)
        return std::nullopt;
    std::string reply(65536, '\0');
    reply.resize(socket.receive(boost::asio::buffer(reply)));
    return reply;
}

std::string TempPath(std::string const& name)
{
    return testing::TempDir() + "orva-ipc-sim-" + std::to_string(::getpid()) + "-" + name;
}

std::string ReadFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SimulatorProcess, AcceptedSetSurvivesKillNine)
{
    std::string const state = TempPath("state.json");
    std::remove(state.c_str());
    {
        SimProcess sim({"--state", state, "--quiet"});
        ASSERT_EQ(sim.ReadLine(), "orva-ipc-sim: listening on 127.0.0.1:1901");
        // A field without '=' continues the value before it.
        ASSERT_EQ(Exchange("set:Hostname=kept:after:kill:SyslogServerPort=600"), "OK");
        EXPECT_EQ(Exchange("set:Hostname=a\r\nb"), "ERROR bad value Hostname");
        EXPECT_EQ(Exchange("set:NoSuchKey=1"), "ERROR unknown key NoSuchKey");
        sim.Signal(SIGKILL);
        EXPECT_EQ(sim.Wait(), -1);
    }
    SimProcess sim({"--state", state, "--quiet"});
    ASSERT_TRUE(sim.ReadLine());
    EXPECT_EQ(Exchange("get:Hostname:SyslogServerPort"), "OK\r\nkept:after:kill\r\n600\r\n");
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
    auto const saved = nlohmann::json::parse(ReadFile(state));
    EXPECT_EQ(saved["values"]["Hostname"], "kept:after:kill");
    std::remove(state.c_str());
}

TEST(SimulatorProcess, RefusesACorruptStateFileAndATakenPortWithOneLine)
{
    struct Case
    {
        char const* name;
        char const* content;  // of the state file
        char const* message;  // part of the one line on standard error
    };
    Case const cases[] = {
        {"not JSON", "{\"values\": {\"Dhcp\": \"tr", "is not valid JSON"},
        {"no values object", "[1, 2]", "does not hold an object"},
        {"a value not a string", "{\"values\": {\"Dhcp\": true}}", "\"Dhcp\" is not a string"},
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        std::string const state = TempPath("corrupt.json");
        std::ofstream(state) << entry.content;
        SimProcess sim({"--state", state});
        EXPECT_EQ(sim.Wait(), 1);
        std::string const errors = sim.Errors();
        EXPECT_NE(errors.find(entry.message), std::string::npos) << errors;
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        // Never replaced: the file is what it was.
        EXPECT_EQ(ReadFile(state), entry.content);
        std::remove(state.c_str());
    }

    SimProcess first({"--quiet"});
    ASSERT_TRUE(first.ReadLine());
    SimProcess second({"--quiet"});
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_EQ(second.Errors(), "orva-ipc-sim: port 1901 on 127.0.0.1 is in use\n");
    EXPECT_FALSE(second.ReadLine(100ms));

    SimProcess outside({"--address", "192.168.1.1", "--port", "1902"});
    EXPECT_EQ(outside.Wait(), 2);
}

TEST(SimulatorProcess, EventTypedOnStandardInputReachesTheClientAndItsAnswerIsShown)
{
    SimProcess sim({"--json", "--emit", "welcome:1", "--emit-after", "0"});
    ASSERT_EQ(sim.ReadLine(), "orva-ipc-sim: listening on 127.0.0.1:1901");

    Orva::Ipc::IpcClient client(7, 70);
    Orva::Ipc::Test::Latch handled;
    std::vector<std::string> args;
    client += Orva::Ipc::EventHandler{[&](Orva::Ipc::IpcEventData& event) {
                                          args = event.args;
                                          event.handled = true;
                                          handled.Signal();
                                      },
                                      "hello"};
    ASSERT_TRUE(client.Start());
    // The --emit event comes right after the register; no handler takes it.
    ASSERT_TRUE(sim.WaitForLine("\"UNHANDLED\""));

    sim.Write("clients");
    ASSERT_TRUE(sim.WaitForLine("\"kind\":\"client\""));
    EXPECT_NE(sim.Seen().back().find("\"events\":\"127.0.0.1:1907\""), std::string::npos);

    sim.Write("event --to 7 hello x y");
    EXPECT_TRUE(handled.WaitFor(1, 5s));
    ASSERT_TRUE(sim.WaitForLine("\"kind\":\"answer\""));
    auto const answer = nlohmann::json::parse(sim.Seen().back());
    EXPECT_EQ(answer["client"], 7);
    EXPECT_EQ(answer["data"], "OK");
    EXPECT_EQ(args, (std::vector<std::string>{"x", "y"}));
    // Every transcript line is one JSON object.
    for (auto const& line : sim.Seen())
        EXPECT_NO_THROW((void)nlohmann::json::parse(line)) << line;

    EXPECT_TRUE(client.Stop());
    sim.Write("quit");
    EXPECT_EQ(sim.Wait(), 0);
}

TEST(SimulatorProcess, EndOfInputLeavesItRunningAndSigintStopsIt)
{
    SimProcess sim({"--quiet", "--port", "1950"});
    ASSERT_EQ(sim.ReadLine(), "orva-ipc-sim: listening on 127.0.0.1:1950");
    sim.CloseInput();
    EXPECT_EQ(sim.Wait(200ms), -1);  // still running
    sim.Signal(SIGINT);
    EXPECT_EQ(sim.Wait(), 0);
}

}  // namespace
