// A program run by a test, with its output collected on a thread of its own.
#include "ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a program with its three standard streams on pipes and lets a test wait for its output,
// its lines or its exit. The collector thread reads both output pipes, appends to output and
// errors under the mutex and wakes the waiting calls; once both pipes have ended it sets ended,
// which also releases waits that can no longer succeed. WaitForExit reaps the program and keeps
// its status.
extern char** environ;

namespace Orva::Ipc::TestSupport {

namespace {

// Close-on-exec keeps these descriptors out of other programs the test starts. One that inherited
// a write end would hold the pipe open, and the reader would not see its end. The dup2 copies in
// the child do not carry the flag.
void MakePipe(int ends[2])
{
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, Build build)
{
    int in[2], out[2], err[2];
    MakePipe(in);
    MakePipe(out);
    MakePipe(err);

    // posix_spawn, not fork: the test process has threads, and only the exec runs in the child.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child must not inherit blocked or ignored signals from the test's threads.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Without these flags the mask and the default signals set above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // In a cross build the programs under test are the target's, so they run under the same
    // emulator as the test itself.
    std::istringstream emulator(build == Build::Target ? ORVA_IPC_EMULATOR : "");
    std::vector<std::string> command(std::istream_iterator<std::string>(emulator), {});
    command.insert(command.end(), argv.begin(), argv.end());
    // The pointers lead into the strings of command, which must stay unchanged until the spawn.
    // The list has to end with a null pointer.
    std::vector<char*> args;
    for (auto& arg : command)
        args.push_back(arg.data());
    args.push_back(nullptr);
    // The search path only matters for the emulator; the programs come with their full path.
    int const spawned = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends are closed by now, in success and failure alike: a write end left open here
    // would keep Collect from seeing the end of the output. The error number is the return value,
    // not errno.
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        throw std::system_error(spawned, std::generic_category(), "posix_spawn " + argv[0]);
    }
    input = in[1];
    collector = std::thread([this, outFd = out[0], errFd = err[0]] { Collect(outFd, errFd); });
}

ChildProcess::~ChildProcess()
{
    // Tests whether there is a status, not its value, so an exit code of 0 counts as exited.
    if (!WaitForExit(std::chrono::milliseconds(0))) {
        ::kill(pid, SIGKILL);
        WaitForExit(std::chrono::seconds(10));
    }
    CloseInput();
    // Comes after the kill, since Collect returns when the pipes end.
    if (collector.joinable())
        collector.join();
}

void ChildProcess::Collect(int outFd, int errFd)
{
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (auto& fd : fds) {
            // poll skips negative descriptors, so a stream that has ended stays in the array
            // without being reported again.
            if (fd.fd < 0 || fd.revents == 0)
                continue;
            char buffer[4096];
            ssize_t const got = ::read(fd.fd, buffer, sizeof buffer);
            if (got <= 0) {
                ::close(fd.fd);
                fd.fd = -1;
                --open;
                continue;
            }
            std::lock_guard lock(mutex);
            (fd.fd == outFd ? output : errors).append(buffer, static_cast<std::size_t>(got));
            changed.notify_all();
        }
    }
    for (auto const& fd : fds)
        if (fd.fd >= 0)
            ::close(fd.fd);
    // Set under the lock, so a waiter cannot check its condition, miss the change and then sleep
    // through the wake-up.
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
}

bool ChildProcess::WriteLine(std::string_view line)
{
    std::string text(line);
    text += '\n';
    // A program that has gone away closes the pipe: that is a false here, not a SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // A partly written line counts as a failure too, as does a write after CloseInput, when input
    // is -1.
    return ::write(input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void ChildProcess::CloseInput()
{
    if (input >= 0)
        ::close(input);
    input = -1;
}

void ChildProcess::Signal(int signal)
{
    // After the program has been reaped its pid may belong to another process, so no signal is
    // sent.
    if (!status)
        ::kill(pid, signal);
}

// The stream must be output or errors, which the mutex guards. The search covers the whole stream,
// so text that arrived earlier counts at once. The second find tells the text's arrival from the
// end of the output.
bool ChildProcess::WaitForText(std::string const& stream, std::string_view text,
                               std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] {
        return stream.find(text) != std::string::npos || ended;
    }) && stream.find(text) != std::string::npos;
}

bool ChildProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds limit)
{
    return WaitForText(output, text, limit);
}

bool ChildProcess::WaitForErrors(std::string_view text, std::chrono::milliseconds limit)
{
    return WaitForText(errors, text, limit);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex);
    auto const lineEnd = [&] { return output.find('\n', lineStart); };
    if (!changed.wait_for(lock, limit, [&] { return lineEnd() != std::string::npos || ended; }))
        return std::nullopt;
    auto const end = lineEnd();
    if (end == std::string::npos)
        return std::nullopt;  // the output ended; a last line without a line end is not whole
    // Reading moves lineStart but leaves output whole. With "a\nb" this returns a and sets
    // lineStart to 2; b is returned once its line end arrives.
    std::string line = output.substr(lineStart, end - lineStart);
    lineStart = end + 1;
    return line;
}

std::optional<std::string> ChildProcess::ReadLineWith(std::string_view text,
                                                      std::chrono::milliseconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // One deadline covers all lines read, and lines without the text are consumed. With no
        // time left the wait is 0, which still returns lines already collected.
        auto line = ReadLine(std::max(left, std::chrono::milliseconds(0)));
        if (!line || line->find(text) != std::string::npos)
            return line;
    }
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds limit)
{
    if (status)
        return status;
    {
        // The pipes end when the program does (the tools start no children of their own).
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, limit, [&] { return ended; }))
            return std::nullopt;
    }
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    // Follows the shell's convention for a program ended by a signal: SIGKILL, 9, gives 137.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status;
}

std::string ChildProcess::Output() const
{
    std::lock_guard lock(mutex);
    return output;
}

std::string ChildProcess::Errors() const
{
    std::lock_guard lock(mutex);
    return errors;
}

std::string CommandLine(std::vector<std::string> const& words)
{
    std::string line;
    for (auto const& word : words)
        line += (line.empty() ? "" : " ") + word;
    return line;
}

RunResult RunToEnd(std::vector<std::string> argv, std::chrono::milliseconds limit,
                   ChildProcess::Build build)
{
    ChildProcess child(std::move(argv), build);
    // A program that reads its input to the end would otherwise wait until the limit.
    child.CloseInput();
    RunResult result;
    // After a timeout the code is -1 and the texts hold what has come so far; the destructor of
    // child then kills the program.
    result.exitCode = child.WaitForExit(limit).value_or(-1);
    result.output = child.Output();
    result.errors = child.Errors();
    return result;
}

}  // namespace Orva::Ipc::TestSupport
