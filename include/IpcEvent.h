// Events from the IPC server: the parsed record and the subscription that receives it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvaIpcExport.h"

#include <HostCore.h>

namespace Orva::Ipc {

// One event datagram, parsed. Lives only for the dispatch of its datagram: a handler that needs
// the content later copies it.
struct ORVA_IPC_API IpcEventData
{
    // Parses `datagram` ("orva:ipc:" version ":" name [":" args]). Never throws for malformed
    // text: such a datagram gives a record whose `valid` is false. Copies only name and arguments.
    IpcEventData(std::string_view datagram, QORSOCKADDR source);

    bool valid = false;     // the datagram is an event
    bool userFlag = false;  // free for the application; the library clears it and never reads it
    bool handled = false;   // set by the handler that handled the event
    QORSOCKADDR source;     // the sender's address, stored whether or not the event is valid
    std::uint16_t version = 0;      // major * 256 + minor, or the single number
    std::string name;               // the event's name; empty when not valid
    std::vector<std::string> args;  // the fields after the name, split at ':'; may be empty
};

// One subscription: `callback` runs on the client's listener thread for every event whose name
// equals `name` byte for byte (an empty `name` matches every event). The callback marks the event
// handled by setting `handled`; it may send requests on its own client, but must not subscribe,
// unsubscribe or destroy that client.
struct EventHandler
{
    std::function<void(IpcEventData&)> callback;  // must not be empty
    std::string name;                             // the event name to match; empty: all
};

}  // namespace Orva::Ipc
