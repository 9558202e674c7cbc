// Finding and running orva-ipc-monitor.
#include "MonitorProgram.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Orva::Ipc::Tools {

namespace {

constexpr char const* ProgramName = "orva-ipc-monitor";

// The pointers point into `program` and `arguments`, which must outlive the result.
std::vector<char*> ArgumentVector(std::string const& program,
                                  std::vector<std::string> const& arguments)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto const& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

std::string MissingText()
{
    return std::string("the monitor is a package of its own, which is not installed: install ") +
           MonitorPackage + " (apt-get install " + MonitorPackage + ")";
}

// Everything left to read on `descriptor`, at most `limit` bytes and one more.
std::string ReadAll(int descriptor, std::size_t limit)
{
    std::string text;
    std::array<char, 65536> chunk{};
    while (text.size() <= limit) {
        ssize_t const got = ::read(descriptor, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return text;
}

}  // namespace

std::string MonitorProgram()
{
    std::error_code error;
    auto const self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return {};
    auto const candidate =
        (self.parent_path() / ORVA_IPC_MONITOR_FROM_BINDIR / ProgramName).lexically_normal();
    return ::access(candidate.c_str(), X_OK) == 0 ? candidate.string() : std::string();
}

int ExecMonitor(std::vector<std::string> const& arguments)
{
    std::string const program = MonitorProgram();
    if (program.empty()) {
        std::fprintf(stderr, "orva-ipc: monitor: %s\n", MissingText().c_str());
        return 1;
    }
    auto argv = ArgumentVector(program, arguments);
    // What this process still holds for standard output goes out before it is replaced.
    std::fflush(stdout);
    ::execv(program.c_str(), argv.data());
    std::fprintf(stderr, "orva-ipc: monitor: cannot run %s: %s\n", program.c_str(),
                 std::system_category().message(errno).c_str());
    return 1;
}

std::string ConversationTextOfCapture(std::string const& path)
{
    std::string const program = MonitorProgram();
    if (program.empty())
        throw std::runtime_error(path + " is a capture: reading it needs the monitor, " +
                                 MissingText());
    // The conversation comes through a pipe; the monitor's message, which is short, through a
    // file, so that neither can fill up while the other is read.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::system_category(), "pipe");
    std::FILE* message = std::tmpfile();
    if (message == nullptr) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::system_error(errno, std::system_category(), "tmpfile");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fileno(message), STDERR_FILENO);
    // Kept alive while the child starts: argv points into it.
    std::vector<std::string> const arguments{"--conversation-of", path};
    auto argv = ArgumentVector(program, arguments);
    pid_t child = -1;
    int const spawned =
        ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        std::fclose(message);
        throw std::system_error(spawned, std::system_category(), "cannot run " + program);
    }
    std::string text = ReadAll(out[0], std::string::npos - 1);
    ::close(out[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::rewind(message);
    std::string said = ReadAll(fileno(message), 4096);
    std::fclose(message);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return text;
    while (!said.empty() && said.back() == '\n')
        said.pop_back();
    throw std::runtime_error(said.empty() ? program + " failed on " + path : said);
}

}  // namespace Orva::Ipc::Tools
