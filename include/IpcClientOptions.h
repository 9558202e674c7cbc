// The settings of one client, each with the default an IpcClient(clientId, processId) uses.
#pragma once

#include <chrono>
#include <cstddef>

#include "IpcAsync.h"
#include "IpcProtocol.h"

namespace Orva::Ipc {

// Passed by value to the IpcClient constructor; a default-constructed record gives exactly the
// client of IpcClient(clientId, processId).
struct IpcClientOptions
{
    // How long each request waits for its reply, register and unregister included. Must be
    // positive.
    std::chrono::milliseconds replyWait = Protocol::DefaultReplyWait;

    // How many asynchronous requests of the client are in flight at once, each on a socket of its
    // own (the protocol ties a reply to its request only by the socket). The sockets are opened
    // as they are needed and closed by Stop. 1 to 64.
    std::size_t asyncPoolSize = 8;
    // How many asynchronous requests may wait, in order, for a socket of the pool; one beyond
    // completes at once with AsyncError::Busy. At most 4096.
    std::size_t asyncQueueLimit = 64;
    // Runs every completion callback of an asynchronous request, e.g. by posting it to the
    // application's own io_context; empty: the callbacks run on the client's I/O thread.
    AsyncExecutor asyncExecutor;
};

}  // namespace Orva::Ipc
