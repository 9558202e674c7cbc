// The fixed catalogue of time zones, looked up by numeric identifier (TimeConfig::timeZoneId).
#pragma once

#include <string_view>

#include "OrvaIpcExport.h"

namespace Orva::Ipc {

// One row of the catalogue. Both texts are NUL-terminated and live for the whole program.
struct TimeZoneEntry
{
    std::string_view zoneName;  // "Europe/Berlin"
    std::string_view uiLabel;   // "(UTC+01:00) Europe/Berlin "
    int id;                     // the key, TimeConfig::timeZoneId
};

// Zone name for `id`, or an empty view (null data) when no zone has it. No allocation, no lock.
ORVA_IPC_API std::string_view GetTZfromID(int id);

// Display label for `id`, or an empty view (null data) when no zone has it. The process's first
// call writes every label out once (about 20 kB of memory); any thread.
ORVA_IPC_API std::string_view GetTZUIfromID(int id);

}  // namespace Orva::Ipc
