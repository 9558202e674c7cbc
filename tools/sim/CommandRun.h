// One run of the matrix's command: started in a process group of its own with one variable of
// its environment set, waited for within a bound, and stopped as a test runner stops a test.
#pragma once

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

namespace Orva::Ipc::Sim {

// How a run ended.
struct CommandOutcome
{
    std::optional<int> exitStatus;  // the status it exited with; nullopt when a signal ended it
    int signal = 0;                 // the signal that ended it, else 0
    bool timedOut = false;          // it still ran at the bound and was stopped
    bool interrupted = false;       // SIGINT or SIGTERM reached the matrix; the run was stopped
    std::chrono::milliseconds ran{0};
};

// The program `command[0]` names, as execvp would find it through PATH; empty with `problem`
// set when it is no file this process may run.
std::string FindProgram(std::string const& name, std::string& problem);

// Runs `program` with `arguments` (arguments[0] its name) and the environment of this process
// plus `variable`=`value`; its standard input is /dev/null and its standard output goes to this
// process's standard error, so that standard output keeps the table alone. When it still runs
// after `bound`, its process group gets SIGTERM, and SIGKILL `grace` later. `signals` (SIGCHLD,
// SIGINT, SIGTERM) must be blocked in every thread of the process before any starts; they are
// taken here with sigtimedwait. Blocks until the run has ended. Returns nullopt, with `problem`
// set, when it could not be started.
std::optional<CommandOutcome>
RunCommand(std::string const& program, std::vector<std::string> const& arguments,
           std::string const& variable, std::string const& value, std::chrono::milliseconds bound,
           std::chrono::milliseconds grace, sigset_t const& signals, std::string& problem);

}  // namespace Orva::Ipc::Sim
