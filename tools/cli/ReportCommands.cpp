// The reports and signals: one table row for each command that takes at most a word and a text,
// and status, log and restart, whose arguments are of their own kind.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <IpcMessageCreator.h>

#include "Checks.h"
#include "Cli.h"
#include "Session.h"

namespace Orva::Ipc::Cli {

namespace {

using Words = std::vector<std::pair<std::string, int>>;

// A command that sends one request, chosen by an optional word and an optional text.
struct Report
{
    char const* name;
    char const* description;
    char const* wordName;  // nullptr: the command takes no word
    Words words;           // the words it takes, each with the number it stands for
    char const* textName;  // nullptr: no text after the word
    char const* textHelp;
    std::function<bool(IpcClient&, int word, std::optional<std::string> const& text)> send;
};

std::vector<Report> Reports()
{
    return {
        {"led",
         "Set the diagnostic LED pattern",
         "PATTERN",
         {{"o", 1}, {"s", 2}, {"f", 3}, {"b", 4}, {"off", 0}},
         nullptr,
         nullptr,
         [](IpcClient& c, int word, auto const&) {
             return c.SetDiagLed(static_cast<LedCode>(word));
         }},
        {"traffic",
         "Signal data traffic on the traffic LED",
         nullptr,
         {},
         nullptr,
         nullptr,
         [](IpcClient& c, int, auto const&) { return c.SetTrafficLed(); }},
        {"state-led",
         "Ask for the system-state LED to be updated",
         nullptr,
         {},
         nullptr,
         nullptr,
         [](IpcClient& c, int, auto const&) { return c.UpdateSystemStateLed(); }},
        {"ntp",
         "Report the result of an NTP update",
         "RESULT",
         {{"success", 1}, {"failure", 0}},
         nullptr,
         nullptr,
         [](IpcClient& c, int word, auto const&) { return c.SetNtpUpdate(word != 0); }},
        {"sd",
         "Report an SD-card event",
         "EVENT",
         {{"in", 0}, {"out", 1}, {"mount-failed", 2}, {"no-filesystem", 3}},
         nullptr,
         nullptr,
         [](IpcClient& c, int word, auto const&) {
             return c.SetSdCard(static_cast<SdCardEvent>(word));
         }},
        {"net",
         "Report a network-configuration event",
         "EVENT",
         {{"requesting-dhcp-address", 0},
          {"dhcp-address-acquired", 1},
          {"requesting-autoip-address", 2},
          {"autoip-address-acquired", 3},
          {"static-address-configured", 4},
          {"unconfigured", 5},
          {"unknown", 6}},
         "DETAIL",
         "Detail text, e.g. the address",
         [](IpcClient& c, int word, std::optional<std::string> const& detail) {
             return c.SetNetCfgState(static_cast<NetCfgEvent>(word),
                                     detail ? std::optional<std::string_view>(*detail)
                                            : std::nullopt);
         }},
        {"config",
         "Report a configuration loaded or unloaded",
         "STATE",
         {{"loaded", 1}, {"unloaded", 0}},
         "NAME",
         "Name of the configuration",
         [](IpcClient& c, int word, std::optional<std::string> const& name) {
             return c.SetConfiguredState(name.value_or(""), word != 0);
         }},
    };
}

// The words of `words` (any case); CLI11's own mapping validators would list the internal
// numbers in the help and in the error.
CLI::Validator OneOf(Words const& words)
{
    std::string names;
    for (auto const& entry : words)
        names += (names.empty() ? "" : ", ") + entry.first;
    return CLI::Validator(
        [words, names](std::string& text) -> std::string {
            for (auto const& entry : words)
                if (entry.first == CLI::detail::to_lower(text))
                    return {};
            return "'" + text + "' is not one of " + names;
        },
        "");
}

int WordValue(Words const& words, std::string const& text)
{
    for (auto const& entry : words)
        if (entry.first == CLI::detail::to_lower(text))
            return entry.second;
    return 0;  // unreachable: the validator took only these words
}

int Run(Options const& options, std::string const& what, std::function<bool(IpcClient&)> op)
{
    Session session(options);
    session.Require(what, [&] { return op(session.Client()); });
    return ExitSuccess;
}

struct Arguments
{
    std::string word;
    std::optional<std::string> text;
};

}  // namespace

void RegisterReports(Registry const& registry)
{
    auto const& options = registry.options;
    for (auto& report : Reports()) {
        auto args = std::make_shared<Arguments>();
        auto shared = std::make_shared<Report>(std::move(report));
        auto* command = registry.Add(shared->name, shared->description, [&options, args, shared] {
            int const word = shared->wordName ? WordValue(shared->words, args->word) : 0;
            return Run(options, shared->name,
                       [&](IpcClient& c) { return shared->send(c, word, args->text); });
        });
        if (shared->wordName) {
            std::string names;
            for (auto const& entry : shared->words)
                names += (names.empty() ? "" : ", ") + entry.first;
            command->add_option(shared->wordName, args->word, names)
                ->required()
                ->type_name("WORD")
                ->check(OneOf(shared->words));
        }
        // The text is the last field of its line: a ':' would make two of it.
        if (shared->textName)
            command->add_option(shared->textName, args->text, shared->textHelp)->check(PlainText);
    }

    // The wire field is an unsigned 32-bit number: the whole range, and nothing else.
    auto status = std::make_shared<std::uint32_t>(0);
    registry
        .Add("status", "Report a status number",
             [&options, status] {
                 return Run(options, "status",
                            [&](IpcClient& c) { return c.Status(static_cast<int>(*status)); });
             })
        ->add_option("STATUS", *status, "Status number, 0 to 4294967295")
        ->required()
        ->check(
            [](std::string const& text) {
                // Checked before CLI11 converts it, whose "Could not convert" names no range.
                bool digits = !text.empty() && text.size() <= 10 &&
                              std::all_of(text.begin(), text.end(),
                                          [](char c) { return c >= '0' && c <= '9'; });
                if (digits && std::stoull(text) <= 4294967295ULL)
                    return std::string();
                return "'" + text + "' is not a status number from 0 to 4294967295";
            },
            "0..4294967295");

    auto system = std::make_shared<bool>(false);
    registry
        .Add("restart", "Request a restart",
             [&options, system] {
                 // Restart reports no outcome; the same line through Send does.
                 return Run(options, "restart", [&](IpcClient& c) {
                     return c.Send(*system ? "restart:system" : "restart", true);
                 });
             })
        ->add_flag("--system", *system, "Request a system restart");

    auto level = std::make_shared<int>(6);
    auto words = std::make_shared<std::vector<std::string>>();
    auto* log = registry.Add("log", "Write a line into the server's log", [&options, level, words] {
        std::string text;
        for (auto const& word : *words)
            text += (text.empty() ? "" : " ") + word;
        // Log reports no outcome; the same line through Send does.
        return Run(options, "log", [&](IpcClient& c) {
            return c.Send(IpcMessageCreator::Message_Log(*level, text), true);
        });
    });
    log->add_option("LEVEL", *level, "Level, e.g. 3 error, 6 information")->required();
    log->add_option("TEXT", *words, "Text; several words are joined by blanks")->required();
}

}  // namespace Orva::Ipc::Cli
