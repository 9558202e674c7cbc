// What orva-ipc adds to CLI11's --help and usage errors: a layout whose columns stay apart, and a
// hint where a mistaken option is a likely one.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace Orva::Ipc::Cli {

// CLI11's layout, but what an option excludes is said at the end of its description, not in the
// column of names, where it ran into the description; and a command that needs some of its
// options names them where it says so. Set on the program before its subcommands are added,
// which take it over.
class HelpFormatter : public CLI::Formatter
{
public:
    std::string make_description(CLI::App const* app) const override;
    std::string make_option_opts(CLI::Option const* option) const override;
    std::string make_option_desc(CLI::Option const* option) const override;
};

// What the parse of `args` (argv without the program's name) met, as one line for a user who
// mistook an option, when that is plain: an option the command does not know (with the
// command's own options, or for --port the --server that takes the port), or --server given to
// `syslog set`, where it names the IPC server and not the syslog server. `server` is the IPC
// server's address for the suggestion. `replaces`: print the hint instead of CLI11's message,
// which then only follows from the mistake.
struct UsageHint
{
    std::string text;  // empty: no hint
    bool replaces = false;
};
UsageHint HintFor(CLI::App const& app, std::vector<std::string> const& args,
                  std::string const& server);

}  // namespace Orva::Ipc::Cli
