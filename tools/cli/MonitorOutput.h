// How `orva-ipc monitor` prints a record: one line of text in the simulator's transcript form,
// or one JSON object per line.
#pragma once

#include <string>
#include <string_view>

#include "MonitorDecoder.h"

namespace Orva::Ipc::Monitor {

// "TIME DIRECTION KIND [CLIENT] PEER DATA", DATA escaped as every command prints bytes, then the time taken, the flags and the note:
//   07:08:09.000123 -> reply [3] 127.0.0.1:40611 OK\r\ntrue\r\n (0.214 ms)
//   07:08:24.000000 -- no-reply [3] 127.0.0.1:40611 orva:ipc:1.0:get:Dhcp (none within 15000 ms)
// TIME is the local time of day, "??:??:??.??????" for a stamp flagged bad-time. DIRECTION is seen from the server: "<-" into it (request,
// answer), "->" out of it (reply, event), "--" a note.
std::string TextLine(Record const& record);

// {"n":…, "time":"2024-03-05T07:08:09.000123Z" (null for bad-time), "kind":…, "client":3 or null, "peer":…,
//  "from":…, "to":…, "command":…, "data":…, "answers":…, "ms":…, "flags":[…], "note":…}
// "data" is the payload as the other commands' JSON gives bytes: a string when it is UTF-8, else
// {"hex": "..."}; "answers", "ms" and "note" appear only where they apply.
std::string JsonLine(Record const& record);

}  // namespace Orva::Ipc::Monitor
