// The tools' manual pages, written from the same option tables that --help reads, so that a page
// cannot leave out a command or an option; the sections no table holds (the environment, the exit
// status, examples) are written by each tool.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace Orva::Ipc::Tools {

// One entry of a hand-written section: a paragraph, a tagged paragraph (`tag` set: a term and
// its explanation) or, with `verbatim`, lines shown as they stand (commands and their output).
struct ManItem
{
    std::string tag;
    std::string text;
    bool verbatim = false;
};

struct ManSection
{
    std::string title;  // e.g. "EXIT STATUS"
    std::vector<ManItem> items;
};

// What a page holds beyond the option tables.
struct ManPage
{
    std::string name;      // the program, e.g. "orva-ipc"
    std::string summary;   // the one line after the name in NAME
    std::string synopsis;  // what follows the name in SYNOPSIS, e.g. "[OPTIONS] COMMAND ..."
    // Appended to DESCRIPTION, which opens with the program's own description.
    std::vector<ManItem> description;
    // After OPTIONS and COMMANDS: ENVIRONMENT, EXIT STATUS, EXAMPLES, SEE ALSO.
    std::vector<ManSection> after;
};

// Whether the command line asks for the page: "--man-page" alone. The build writes each tool's
// page this way; it is not listed by --help.
bool AsksForManPage(int argc, char const* const* argv);

// The page of `app` in man(7) form: NAME, SYNOPSIS, DESCRIPTION, OPTIONS (every
// option of `app` and of its option groups), COMMANDS (every subcommand at every depth, with its
// arguments and options), then `page.after`. Dated by SOURCE_DATE_EPOCH when it is set, so that
// two builds of one commit give the same page.
std::string ManPageText(CLI::App const& app, ManPage const& page);

}  // namespace Orva::Ipc::Tools
