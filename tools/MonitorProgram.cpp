// Finding and running orva-ipc-monitor.
#include "MonitorProgram.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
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

// The command that starts the monitor: the program itself, or the program under the emulator
// that a cross build's tests name in ORVA_IPC_HELPER_EMULATOR ("qemu-arm -L /"), since qemu-user
// cannot start a program of the target by itself.
std::vector<std::string> Command(std::string const& program,
                                 std::vector<std::string> const& arguments)
{
    std::vector<std::string> command;
    if (char const* emulator = ::secure_getenv("ORVA_IPC_HELPER_EMULATOR"); emulator != nullptr) {
        std::istringstream words(emulator);
        for (std::string word; words >> word;)
            command.push_back(word);
    }
    command.push_back(program);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

// The pointers point into `command`, which must outlive the result.
std::vector<char*> ArgumentVector(std::vector<std::string> const& command)
{
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (auto const& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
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
    auto const command = Command(program, arguments);
    auto argv = ArgumentVector(command);
    // What this process still holds for standard output goes out before it is replaced.
    std::fflush(stdout);
    // Only an emulator is looked up on the PATH: execvp would hand a program it cannot run to
    // the shell as a script.
    if (command.front() != program)
        ::execvp(command.front().c_str(), argv.data());
    else
        ::execv(command.front().c_str(), argv.data());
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
    auto const command = Command(program, {"--conversation-of", path});
    auto argv = ArgumentVector(command);
    pid_t child = -1;
    int const spawned = command.front() != program
                            ? ::posix_spawnp(&child, command.front().c_str(), &actions, nullptr,
                                             argv.data(), environ)
                            : ::posix_spawn(&child, command.front().c_str(), &actions, nullptr,
                                            argv.data(), environ);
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
