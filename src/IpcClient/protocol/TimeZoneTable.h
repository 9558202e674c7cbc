// The time-zone catalogue as data, shared by the lookups and by the tests that walk it; not
// installed.
#pragma once

#include <array>
#include <cstddef>

#include "TimeZones.h"

namespace Orva::Ipc {

// Number of zones. The table holds one entry more: the terminator (empty views with null data,
// id -1), which is what a lookup returns when no zone has the identifier.
inline constexpr std::size_t TimeZoneCount = 431;

// The catalogue in display order: the named zones by UTC offset, then the fixed-offset Etc/GMT
// zones, then UTC, then the terminator. Constant data; any thread may read it at any time.
extern std::array<TimeZoneEntry, TimeZoneCount + 1> const TimeZoneTable;

}  // namespace Orva::Ipc
