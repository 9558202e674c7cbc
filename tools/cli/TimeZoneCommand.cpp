// tz: the library's time-zone catalogue, no server needed.
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <TimeZones.h>

#include "Cli.h"

namespace Orva::Ipc::Cli {

namespace {

// The catalogue offers lookups only; its identifiers are small numbers well inside this range.
constexpr int LargestTimeZoneId = 9999;

// Filled by CLI11 while parsing and read when the action runs.
struct ZoneArguments
{
    // Optional rather than a plain int, so that ID 0 can be told from no ID at all.
    std::optional<int> zone;
    bool list = false;
};

int TimeZone(Options const& options, ZoneArguments const& args)
{
    // Equal means both or neither: plain `tz` compares false with false and is refused, `tz 5`
    // compares false with true and goes on.
    if (args.list == args.zone.has_value())
        throw UsageError("tz: give either a time-zone ID or --list");
    auto rows = nlohmann::ordered_json::array();
    // Looks up one ID and returns false when the catalogue has no such zone. Text goes out at
    // once, while JSON rows are gathered so that they can be printed as one document.
    auto show = [&](int zone) {
        std::string_view const name = GetTZfromID(zone);
        // A null data pointer marks an unknown ID; testing for an empty name would not tell the
        // two apart.
        if (name.data() == nullptr)
            return false;
        std::string_view const label = GetTZUIfromID(zone);
        if (options.json)
            rows.push_back({{"id", zone}, {"name", name}, {"label", label}});
        else
            std::cout << zone << '\t' << name << '\t' << label << '\n';
        return true;
    };
    if (args.zone) {
        if (!show(*args.zone))
            throw Failure("tz: no time zone has the ID " + std::to_string(*args.zone));
        // A single lookup prints the bare object, where --list prints an array even if it holds
        // one row.
        if (options.json)
            std::cout << rows.front().dump() << '\n';
        return ExitSuccess;
    }
    // Gaps in the numbering are expected, so the result of `show` is ignored and unknown IDs leave
    // no row.
    for (int zone = 0; zone <= LargestTimeZoneId; ++zone)
        show(zone);
    if (options.json)
        std::cout << rows.dump() << '\n';
    return ExitSuccess;
}

}  // namespace

void RegisterTimeZones(Registry const& registry)
{
    auto args = std::make_shared<ZoneArguments>();
    auto* tz =
        registry.Add("tz", "Look up a time zone of the catalogue (no server needed)",
                     [&options = registry.options, args] { return TimeZone(options, *args); });
    auto* id = tz->add_option("ID", args->zone, "Time-zone identifier");
    // CLI11 refuses ID together with --list at parse time; the case of neither is left to
    // TimeZone.
    tz->add_flag("--list", args->list, "List the whole catalogue")->excludes(id);
}

}  // namespace Orva::Ipc::Cli
