// The settings of one client, each with the default an IpcClient(clientId, processId) uses.
#pragma once

#include <chrono>

#include "IpcProtocol.h"

namespace Orva::Ipc {

// Passed by value to the IpcClient constructor; a default-constructed record gives exactly the
// client of IpcClient(clientId, processId).
struct IpcClientOptions
{
    // How long each request waits for its reply, register and unregister included. Must be
    // positive.
    std::chrono::milliseconds replyWait = Protocol::DefaultReplyWait;
};

}  // namespace Orva::Ipc
