// A program run by a test: its standard input is a pipe the test writes to, its standard output
// and error are collected, and every wait for it is bounded. Used to drive the real tools.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace Orva::Ipc::TestSupport {

class ChildProcess
{
public:
    // Where a program runs: a program of this build runs under the cross build's emulator, a
    // program of the machine's own (tcpdump, say) directly.
    enum class Build
    {
        Target,
        Host,
    };

    // Starts `argv` (argv[0] a path). Throws std::system_error when it cannot be started.
    explicit ChildProcess(std::vector<std::string> argv, Build build = Build::Target);
    // Kills the program if it still runs, and reaps it.
    ~ChildProcess();

    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;

    // Writes `line` and a line end to its standard input; false when not all of it went out.
    bool WriteLine(std::string_view line);
    void CloseInput();
    void Signal(int signal);

    // Waits until standard output (or error) holds `text`; false when `limit` passed first.
    bool WaitForOutput(std::string_view text, std::chrono::milliseconds limit);
    bool WaitForErrors(std::string_view text, std::chrono::milliseconds limit);
    // The next whole line of standard output that ReadLine has not given yet, without its line
    // end; nullopt when none came within `limit` or the output ended first.
    std::optional<std::string> ReadLine(std::chrono::milliseconds limit);
    // Reads lines as ReadLine does until one holds `text`, and gives that line.
    std::optional<std::string> ReadLineWith(std::string_view text, std::chrono::milliseconds limit);
    // Waits for the program to end and gives its exit status (128 + signal when killed); nullopt
    // when it still runs after `limit`.
    std::optional<int> WaitForExit(std::chrono::milliseconds limit);

    std::string Output() const;
    std::string Errors() const;

private:
    void Collect(int outFd, int errFd);
    bool WaitForText(std::string const& stream, std::string_view text,
                     std::chrono::milliseconds limit);

    pid_t pid = -1;
    int input = -1;
    std::optional<int> status;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::string output;
    std::string errors;
    std::size_t lineStart = 0;  // where the next line for ReadLine begins in `output`
    bool ended = false;         // both output pipes reached their end
    std::thread collector;
};

struct RunResult
{
    int exitCode = -1;  // -1: still running after the limit, then killed
    std::string output;
    std::string errors;
};

// The words of a command line joined by blanks, for a test's trace of what it ran.
std::string CommandLine(std::vector<std::string> const& words);

// Runs `argv` to its end, at most `limit`.
RunResult RunToEnd(std::vector<std::string> argv,
                   std::chrono::milliseconds limit = std::chrono::seconds(20),
                   ChildProcess::Build build = ChildProcess::Build::Target);

}  // namespace Orva::Ipc::TestSupport
