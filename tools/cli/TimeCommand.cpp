// time set: the device's system time, now or as given.
#include <ctime>
#include <memory>
#include <string>

#include "Checks.h"
#include "Cli.h"
#include "Session.h"

namespace Orva::Ipc::Cli {

namespace {

// Works out the time before the Session exists, then sends it in a single request; a failed
// request leaves as the Failure that Require throws.
int TimeSet(Options const& options, std::string const& date)
{
    QORTIME time;
    // `date` is empty when DATE was not given.
    if (date.empty() || date == "now") {
        std::time_t const now = std::time(nullptr);
        std::tm utc{};
        ::gmtime_r(&now, &utc);
        // tm counts years from 1900 and months from 0: March 2024 is held as 124 and 2, and
        // becomes 2024 and 3.
        time = QORTIME(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                       utc.tm_sec, 0);
    } else {
        // The result is dereferenced untested: the option's check has already put the text through
        // DateCheck while the command line was parsed.
        time = *ParseDate(date);
    }
    Session session(options);
    session.Require("time set", [&] { return session.Client().SetTime(time); });
    return ExitSuccess;
}

}  // namespace

void RegisterTime(Registry const& registry)
{
    auto* time = registry.app.add_subcommand("time", "System time");
    time->require_subcommand(1);
    // Shared with the action, which runs after this function has returned; the option writes into
    // the same string.
    auto date = std::make_shared<std::string>();
    auto* set =
        registry.Add(*time, "set", "Set the system time (default: now, as UTC)",
                     [&options = registry.options, date] { return TimeSet(options, *date); });
    set->add_option("DATE", *date, "now, or YYYY-MM-DDTHH:MM:SS (local time; Z for UTC)")
        ->check([](std::string const& text) { return text == "now" ? "" : DateCheck(text); });
}

}  // namespace Orva::Ipc::Cli
