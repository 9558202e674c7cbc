// The time-zone catalogue row by row, for the lookups and for the tests that walk it; not
// installed.
#pragma once

#include <cstddef>

#include "TimeZones.h"

namespace Orva::Ipc {

// Number of zones.
inline constexpr std::size_t TimeZoneCount = 431;

// The zone at `index` of the catalogue's display order: the named zones by UTC offset, then the
// fixed-offset Etc/GMT zones, then UTC. From TimeZoneCount on, the terminator (empty views with
// null data, id -1), which is what a lookup returns when no zone has the identifier. The name
// points into constant data, the label into the labels written out at the process's first look
// at one; both NUL-terminated, valid for the whole program. Any thread.
TimeZoneEntry TimeZoneAt(std::size_t index);

}  // namespace Orva::Ipc
