// Parsing an event datagram into a record that already exists, keeping the storage of its name
// and arguments, so that dispatch can reuse one record from event to event.
#pragma once

#include <string_view>

#include <HostCore.h>

#include "IpcEvent.h"

namespace Orva::Ipc {

// Sets every field of `event` as IpcEventData's constructor would from `datagram` and `source`,
// reusing the capacity of `event.name` and of the arguments it already holds. Never throws for
// malformed text; memory may run out.
void ParseEvent(IpcEventData& event, std::string_view datagram, QORSOCKADDR source);

}  // namespace Orva::Ipc
