// The help layout and the usage hints of orva-ipc.
#include "Help.h"

#include <algorithm>

namespace Orva::Ipc::Cli {

namespace {

// The option names a user types, the help option left out: "--dhcp, --address".
std::string OptionNames(CLI::App const& command)
{
    std::string names;
    for (auto const* option : command.get_options()) {
        if (option->get_positional() || option == command.get_help_ptr())
            continue;
        names += (names.empty() ? "" : ", ") + option->get_name();
    }
    return names;
}

// The program and the subcommands the parse reached, outermost first.
std::vector<CLI::App const*> ParsedChain(CLI::App const& app)
{
    std::vector<CLI::App const*> chain{&app};
    for (;;) {
        auto const subcommands = chain.back()->get_subcommands();
        if (subcommands.empty())
            return chain;
        chain.push_back(subcommands.front());
    }
}

bool StartsWith(std::string const& text, std::string const& start)
{
    return text.compare(0, start.size(), start) == 0;
}

}  // namespace

std::string HelpFormatter::make_description(CLI::App const* app) const
{
    std::size_t const least = app->get_require_option_min();
    if (least == 0 || app->get_require_option_max() != 0)
        return CLI::Formatter::make_description(app);
    return app->get_description() + "\n[At least " + std::to_string(least) +
           " of these options: " + OptionNames(*app) + "]\n";
}

std::string HelpFormatter::make_option_opts(CLI::Option const* option) const
{
    std::string text = CLI::Formatter::make_option_opts(option);
    // Excludes comes last in CLI11's column; the description says it instead.
    if (auto const at = text.find(" " + get_label("Excludes") + ":"); at != std::string::npos)
        text.erase(at);
    return text;
}

std::string HelpFormatter::make_option_desc(CLI::Option const* option) const
{
    std::string text = CLI::Formatter::make_option_desc(option);
    std::string names;
    for (auto const* other : option->get_excludes())
        names += (names.empty() ? "" : ", ") + other->get_name();
    if (!names.empty())
        text += " (not with " + names + ")";
    return text;
}

UsageHint HintFor(CLI::App const& app, std::vector<std::string> const& args,
                  std::string const& server)
{
    auto const chain = ParsedChain(app);
    std::string command;
    for (std::size_t i = 1; i < chain.size(); ++i)
        command += (command.empty() ? "" : " ") + chain[i]->get_name();

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string const& arg = args[i];
        if (!StartsWith(arg, "--") || arg == "--")
            continue;
        std::string const name = arg.substr(0, arg.find('='));
        bool const known = std::any_of(chain.begin(), chain.end(), [&](CLI::App const* level) {
            return level->get_option_no_throw(name) != nullptr;
        });
        if (known)
            continue;
        if (name == "--port") {
            std::string port = arg.size() > name.size() ? arg.substr(name.size() + 1) : "";
            if (port.empty() && i + 1 < args.size())
                port = args[i + 1];
            return {"unknown option --port: the server's port goes with --server, as in --server " +
                        server + ":" + (port.empty() ? "PORT" : port),
                    true};
        }
        std::string text = "unknown option " + name;
        if (!command.empty())
            text += " for '" + command + "' (its options: " + OptionNames(*chain.back()) + ")";
        return {text, true};
    }

    // --server after `syslog set` is still the program's own option: a user who meant the syslog
    // server gets it refused as no loopback address, or sends to another IPC server.
    if (command == "syslog set") {
        auto const set = std::find(args.begin(), args.end(), "set");
        bool const afterSet = std::any_of(set, args.end(), [](std::string const& arg) {
            return arg == "--server" || StartsWith(arg, "--server=");
        });
        if (afterSet)
            return {"--server names the IPC server to talk to; the syslog server's address is "
                    "--syslog-server",
                    false};
    }
    return {};
}

}  // namespace Orva::Ipc::Cli
