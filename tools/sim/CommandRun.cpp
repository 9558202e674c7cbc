// Starting, bounding and stopping the matrix's command.
#include "CommandRun.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Orva::Ipc::Sim {

namespace {

using Clock = std::chrono::steady_clock;

bool IsRunnable(std::string const& path)
{
    struct stat status
    {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// Waits until `pid` has ended or `until`; a stop signal sets `interrupted` and returns.
std::optional<int> WaitUntil(pid_t pid, Clock::time_point until, sigset_t const& signals,
                             bool& interrupted)
{
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return status;
        auto const left = until - Clock::now();
        if (left <= Clock::duration::zero() || interrupted)
            return std::nullopt;
        auto const nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
        timespec timeout{static_cast<time_t>(nanoseconds.count() / 1000000000),
                         static_cast<long>(nanoseconds.count() % 1000000000)};
        int const taken = ::sigtimedwait(&signals, nullptr, &timeout);
        if (taken == SIGINT || taken == SIGTERM)
            interrupted = true;
        // SIGCHLD, a time-out or EINTR: waitpid above tells.
    }
}

}  // namespace

std::string FindProgram(std::string const& name, std::string& problem)
{
    if (name.empty()) {
        problem = "the command is empty";
        return {};
    }
    if (name.find('/') != std::string::npos) {
        if (IsRunnable(name))
            return name;
        problem = "cannot run '" + name + "': no executable file there";
        return {};
    }
    // Read on the main thread before any run; nothing here changes the environment.
    char const* const path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
    std::string const directories = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        std::size_t const end = directories.find(':', start);
        std::string directory = directories.substr(start, end - start);
        std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
        if (IsRunnable(candidate))
            return candidate;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    problem = "cannot run '" + name + "': not found in PATH";
    return {};
}

std::optional<CommandOutcome>
RunCommand(std::string const& program, std::vector<std::string> const& arguments,
           std::string const& variable, std::string const& value, std::chrono::milliseconds bound,
           std::chrono::milliseconds grace, sigset_t const& signals, std::string& problem)
{
    // Everything the child needs is made before fork: after it, in a process with threads, only
    // async-signal-safe calls are allowed.
    std::vector<std::string> environment;
    std::string const prefix = variable + "=";
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0)
            environment.emplace_back(*entry);
    environment.push_back(prefix + value);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = arguments;
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    // The child reports a failed exec through this pipe; a successful one closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        problem = "pipe: " + std::system_category().message(errno);
        return std::nullopt;
    }
    auto const started = Clock::now();
    pid_t const pid = ::fork();
    if (pid < 0) {
        problem = "fork: " + std::system_category().message(errno);
        ::close(report[0]);
        ::close(report[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        // The matrix blocks and ignores signals for itself; the command starts as a shell would.
        sigset_t none;
        sigemptyset(&none);
        // The child has one thread: the process-wide call is what it needs.
        ::sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe)
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGXFSZ, SIG_DFL);
        int const input = ::open("/dev/null", O_RDONLY);
        if (input >= 0)
            ::dup2(input, STDIN_FILENO);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        ::execve(program.c_str(), argv.data(), envp.data());
        int const error = errno;
        [[maybe_unused]] auto const written = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    // Also here, so that the group exists before a stop signal is sent to it.
    ::setpgid(pid, pid);
    ::close(report[1]);
    int error = 0;
    ssize_t const got = ::read(report[0], &error, sizeof error);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        ::waitpid(pid, nullptr, 0);
        problem = "cannot run '" + program + "': " + std::system_category().message(error);
        return std::nullopt;
    }

    CommandOutcome outcome;
    std::optional<int> status = WaitUntil(pid, started + bound, signals, outcome.interrupted);
    if (!status) {
        outcome.timedOut = !outcome.interrupted;
        ::kill(-pid, SIGTERM);
        bool ignored = false;
        status = WaitUntil(pid, Clock::now() + grace, signals, ignored);
        if (!status) {
            ::kill(-pid, SIGKILL);
            int last = 0;
            ::waitpid(pid, &last, 0);
            status = last;
        }
    }
    outcome.ran = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (WIFEXITED(*status))
        outcome.exitStatus = WEXITSTATUS(*status);
    else if (WIFSIGNALED(*status))
        outcome.signal = WTERMSIG(*status);
    return outcome;
}

}  // namespace Orva::Ipc::Sim
