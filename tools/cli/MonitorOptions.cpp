// The monitor's options, read by orva-ipc and again by orva-ipc-monitor.
#include "MonitorOptions.h"

#include <filesystem>
#include <system_error>

namespace Orva::Ipc::Monitor {

// Turns a command line into an Options and an Options back into arguments, so that one program can
// read the options and pass them to another. AddOptions binds options to fields, which the parse
// then fills; Arguments always writes the server and the wait, and the rest only when set. An
// option added to one function needs its counterpart in the other, or its value is lost on the
// way. OverwritesInput compares the paths once they are filled in.
void AddOptions(CLI::App& command, Options& options)
{
    command.add_flag("--json", options.json, "One JSON object per line");
    command.add_option("--count", options.count, "Stop after this many datagrams")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{UINT64_MAX}));
    command.add_option("--client", options.filter.clientId, "Only the datagrams of this client");
    // A vector option would otherwise take the words after its first value as further values; this
    // way each --command takes exactly one.
    command
        .add_option("--command", options.filter.commands,
                    "Only requests of this command (get, set, log, ...) and their replies; "
                    "repeatable")
        ->allow_extra_args(false);
    command.add_flag("--events", options.filter.events, "Only events and their answers");
    command
        .add_option("--wait", options.waitMs,
                    "Milliseconds the clients wait for a reply; later replies and answers are "
                    "flagged, requests and events unanswered by then reported")
        ->default_val(options.waitMs)
        ->check(CLI::Range(1, LongestWaitMs));
    auto* write = command.add_option("--write", options.writePath,
                                     "Save the protocol's datagrams to this pcap file");
    // Only a live capture is saved to a file, so --write has no meaning beside --read and the
    // parse refuses the pair.
    command
        .add_option("--read", options.readPath,
                    "Decode this capture file (e.g. from tcpdump -i lo -w) instead of lo")
        ->excludes(write)
        ->check(CLI::ExistingFile);
    command.add_option("--conversation", options.conversationPath,
                       "Record the exchanges and events as a conversation file (JSON lines) to "
                       "replay; with --client, that client's and those of no known client");
}

std::vector<std::string> Arguments(Options const& options)
{
    // NAME=VALUE, so that a value that begins with '-' stays a value.
    std::vector<std::string> arguments{"--server=" + EndpointText(options.server),
                                       "--wait=" + std::to_string(options.waitMs)};
    auto const add = [&](char const* name, std::string const& value) {
        // An empty path means the option was not given, so it must not come back as an argument.
        if (!value.empty())
            arguments.push_back(std::string(name) + "=" + value);
    };
    if (options.json)
        arguments.emplace_back("--json");
    // 0 stands for no limit, but the range check on --count starts at 1: passing 0 on would make
    // the second parse fail.
    if (options.count != 0)
        add("--count", std::to_string(options.count));
    if (options.filter.clientId)
        add("--client", std::to_string(*options.filter.clientId));
    for (auto const& command : options.filter.commands)
        add("--command", command);
    if (options.filter.events)
        arguments.emplace_back("--events");
    add("--write", options.writePath);
    add("--read", options.readPath);
    add("--conversation", options.conversationPath);
    return arguments;
}

bool OverwritesInput(Options const& options)
{
    // Taking the error code keeps equivalent from throwing when a file does not exist yet; the
    // answer is then false.
    std::error_code error;
    auto const same = [&](std::string const& other) {
        return !other.empty() &&
               std::filesystem::equivalent(options.conversationPath, other, error);
    };
    // equivalent compares the files themselves, so another spelling or a link to the same file
    // counts too. It needs existing files, hence the plain comparison of names for a --write file
    // still to be created.
    return !options.conversationPath.empty() &&
           (same(options.readPath) || same(options.writePath) ||
            options.conversationPath == options.writePath);
}

}  // namespace Orva::Ipc::Monitor
