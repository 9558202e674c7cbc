// Writes a tool's manual page from its CLI11 application: the options and commands as --help
// knows them, in man(7) markup, with the sections the tool writes itself.
#include "ManPage.h"

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string_view>

#ifndef ORVA_IPC_VERSION
#error "ORVA_IPC_VERSION names the project's version"
#endif

namespace Orva::Ipc::Tools {

namespace {

// Text as roff shows it: backslashes escaped, and no line that roff would take for a request.
std::string Escaped(std::string_view text)
{
    std::string out;
    bool lineStart = true;
    for (char const c : text) {
        if (lineStart && (c == '.' || c == '\''))
            out += "\\&";
        if (c == '\\')
            out += "\\e";
        else
            out += c;
        lineStart = c == '\n';
    }
    return out;
}

// An option name or other literal word: its hyphens are minus signs, as a user types them.
std::string Literal(std::string_view text)
{
    std::string out;
    for (char const c : Escaped(text)) {
        if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    return out;
}

// A quoted argument of a request such as .SS.
std::string Quoted(std::string_view text)
{
    std::string out = "\"";
    for (char const c : Escaped(text)) {
        if (c == '"')
            out += "\\(dq";
        else
            out += c;
    }
    return out + "\"";
}

// Text of several lines: lines that begin with two spaces are kept as they stand (a list the
// description lays out itself), the others flow as a paragraph.
void WriteText(std::ostream& out, std::string_view text)
{
    bool verbatim = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view const line = text.substr(start, end - start);
        start = end + 1;
        bool const indented = line.substr(0, 2) == "  ";
        if (indented != verbatim) {
            out << (indented ? ".PP\n.nf\n.RS 4\n" : ".RE\n.fi\n.PP\n");
            verbatim = indented;
        }
        if (!line.empty())
            out << Escaped(indented ? line.substr(2) : line) << '\n';
    }
    if (verbatim)
        out << ".RE\n.fi\n";
}

void WriteItems(std::ostream& out, std::vector<ManItem> const& items)
{
    for (auto const& item : items) {
        if (item.verbatim) {
            out << ".PP\n.nf\n.RS 4\n" << Escaped(item.text) << "\n.RE\n.fi\n";
        } else if (!item.tag.empty()) {
            out << ".TP\n"
                << "\\fB" << Literal(item.tag) << "\\fR\n";
            WriteText(out, item.text);
        } else {
            out << ".PP\n";
            WriteText(out, item.text);
        }
    }
}

// A description as a sentence: --help leaves off the full stop.
std::string Sentence(std::string text)
{
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    if (!text.empty() && text.back() != '.' && text.back() != '\n')
        text += '.';
    return text;
}

// The type of an option's value (INT, TEXT, ...) and what its checks accept, as --help gives them
// joined by ':'.
struct ValueText
{
    std::string type;
    std::string accepts;
};

ValueText ValueOf(CLI::Option const& option)
{
    std::string const full = option.get_type_name();
    auto const colon = full.find(':');
    if (colon == std::string::npos)
        return {full, {}};
    return {full.substr(0, colon), full.substr(colon + 1)};
}

void WriteOption(std::ostream& out, CLI::Option const& option)
{
    out << ".TP\n";
    if (option.get_positional() && !option.nonpositional()) {
        out << "\\fI" << Literal(option.get_name(true)) << "\\fR";
    } else {
        std::string names = option.get_name(false, true);
        std::string separator;
        std::size_t start = 0;
        while (start <= names.size()) {
            auto end = names.find(',', start);
            if (end == std::string::npos)
                end = names.size();
            out << separator << "\\fB" << Literal(names.substr(start, end - start)) << "\\fR";
            separator = ", ";
            start = end + 1;
        }
    }
    ValueText const value = ValueOf(option);
    bool const takesValue = !value.type.empty();
    bool const repeatable = option.get_expected_max() >= CLI::detail::expected_max_vector_size;
    if (takesValue && !(option.get_positional() && !option.nonpositional()))
        out << " \\fI" << Literal(value.type) << "\\fR";
    if (repeatable)
        out << " ...";
    out << '\n';

    std::string text = Sentence(option.get_description());
    auto const add = [&text](std::string const& more) { text += (text.empty() ? "" : " ") + more; };
    if (takesValue && !value.accepts.empty())
        add("Accepts: " + value.accepts + ".");
    if (takesValue && !option.get_default_str().empty())
        add("Default: " + option.get_default_str() + ".");
    if (option.get_required())
        add("Required.");
    if (!option.get_excludes().empty()) {
        std::string names;
        for (auto const* other : option.get_excludes())
            names += (names.empty() ? "" : ", ") + other->get_name();
        add("Not together with " + names + ".");
    }
    WriteText(out, text);
}

bool IsOptionGroup(CLI::App const* app)
{
    return app->get_name().empty();
}

std::vector<CLI::App const*> Commands(CLI::App const& app)
{
    return app.get_subcommands([](CLI::App const* sub) { return !IsOptionGroup(sub); });
}

std::vector<CLI::App const*> OptionGroups(CLI::App const& app)
{
    return app.get_subcommands([](CLI::App const* sub) { return IsOptionGroup(sub); });
}

// The options of `app` itself, the help flag only when `withHelp`; positionals apart.
std::vector<CLI::Option const*> OptionsOf(CLI::App const& app, bool positional, bool withHelp)
{
    CLI::Option const* help = app.get_help_ptr();
    return app.get_options([&](CLI::Option const* option) {
        if (option->get_group().empty())
            return false;  // hidden
        if (option == help)
            return withHelp && !positional;
        return (option->get_positional() && !option->nonpositional()) == positional;
    });
}

// "orva-ipc syslog set [OPTIONS] ARGUMENTS...": the command's path and what it takes.
std::string UsageOf(CLI::App const& command)
{
    std::vector<std::string> path;
    for (auto const* at = &command; at != nullptr; at = at->get_parent())
        path.insert(path.begin(), at->get_name());
    std::string usage;
    for (auto const& part : path)
        usage += (usage.empty() ? "" : " ") + part;
    if (!OptionsOf(command, false, false).empty())
        usage += " [OPTIONS]";
    for (auto const* positional : OptionsOf(command, true, false)) {
        std::string name = positional->get_name(true);
        if (positional->get_expected_max() >= CLI::detail::expected_max_vector_size)
            name += "...";
        usage += " " + (positional->get_required() ? name : "[" + name + "]");
    }
    if (!Commands(command).empty())
        usage += " COMMAND";
    return usage;
}

void WriteCommand(std::ostream& out, CLI::App const& command, std::string const& parentFooter)
{
    out << ".SS " << Quoted(UsageOf(command)) << '\n';
    if (!command.get_description().empty())
        WriteText(out, Sentence(command.get_description()));
    auto const positionals = OptionsOf(command, true, false);
    auto const options = OptionsOf(command, false, false);
    for (auto const* positional : positionals)
        WriteOption(out, *positional);
    for (auto const* option : options)
        WriteOption(out, *option);
    for (auto const* group : OptionGroups(command))
        for (auto const* option : OptionsOf(*group, false, false))
            WriteOption(out, *option);
    if (auto const subcommands = Commands(command); !subcommands.empty()) {
        std::string names;
        for (auto const* sub : subcommands)
            names += (names.empty() ? "" : ", ") + sub->get_name();
        out << ".PP\nCommands: " << Escaped(names) << ".\n";
    }
    // A footer that only repeats the one above it (every subcommand inherits the program's) says
    // nothing of its own.
    std::string const footer = command.get_footer();
    if (!footer.empty() && footer != parentFooter) {
        out << ".PP\n";
        WriteText(out, footer);
    }
    for (auto const* sub : Commands(command))
        WriteCommand(out, *sub, footer);
}

std::string PageDate()
{
    std::time_t when = std::time(nullptr);
    // Read once, on the only thread the program has when it writes its page.
    if (char const* epoch = ::secure_getenv("SOURCE_DATE_EPOCH");
        epoch != nullptr && *epoch != '\0')
        when = static_cast<std::time_t>(std::strtoll(epoch, nullptr, 10));
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
    return text;
}

std::string Upper(std::string text)
{
    for (auto& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

}  // namespace

bool AsksForManPage(int argc, char const* const* argv)
{
    return argc == 2 && std::string_view(argv[1]) == "--man-page";
}

std::string ManPageText(CLI::App const& app, ManPage const& page)
{
    std::ostringstream out;
    // The first line is a comment, the second the title, as packaging checks expect of a page.
    out << ".\\\" " << page.name << "(1), written by " << page.name
        << " --man-page from its option tables\n";
    out << ".TH " << Quoted(Upper(page.name)) << " 1 " << Quoted(PageDate()) << ' '
        << Quoted(page.name + " " ORVA_IPC_VERSION) << " \"User Commands\"\n";
    out << ".SH NAME\n" << Literal(page.name) << " \\- " << Escaped(page.summary) << '\n';
    out << ".SH SYNOPSIS\n.B " << Literal(page.name) << '\n' << Escaped(page.synopsis) << '\n';
    out << ".SH DESCRIPTION\n";
    WriteText(out, app.get_description());
    WriteItems(out, page.description);

    out << ".SH OPTIONS\n";
    for (auto const* option : OptionsOf(app, false, true))
        WriteOption(out, *option);
    for (auto const* group : OptionGroups(app)) {
        out << ".SS " << Quoted(group->get_group()) << '\n';
        if (!group->get_description().empty())
            WriteText(out, Sentence(group->get_description()));
        for (auto const* option : OptionsOf(*group, false, false))
            WriteOption(out, *option);
    }
    if (auto const commands = Commands(app); !commands.empty()) {
        out << ".SH COMMANDS\n";
        for (auto const* command : commands)
            WriteCommand(out, *command, app.get_footer());
    }
    for (auto const& section : page.after) {
        out << ".SH " << Quoted(section.title) << '\n';
        WriteItems(out, section.items);
    }
    return out.str();
}

}  // namespace Orva::Ipc::Tools
