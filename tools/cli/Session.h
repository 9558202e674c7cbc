// One client for the length of one command: constructed on a free or the chosen id, registered,
// used, and stopped; every request through it either succeeds or throws a Failure that says why.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <IpcClient.h>

#include "Cli.h"
#include "Records.h"

namespace Orva::Ipc::Cli {

class Session
{
public:
    // With --client-id, that id or a Failure when its port is taken. Without it, `listenId` when
    // the command listens for events (the server needs an id it can name), else the first id from
    // 100 up whose port is free, so that commands can run side by side. Registers; a Failure
    // when that fails. `beforeStart` runs on the client before it registers: a handler
    // subscribed there sees an event the server sends as soon as it has the registration.
    Session(Options const& options, std::optional<int> listenId = std::nullopt,
            std::function<void(IpcClient&)> const& beforeStart = {});
    // Stops the client (unregisters).
    ~Session();

    Session(Session const&) = delete;
    Session& operator=(Session const&) = delete;

    IpcClient& Client() { return *client; }
    int ClientId() const { return clientId; }
    std::string ServerText() const { return options.ServerText(); }  // "ADDRESS:PORT"

    // Runs `request` and throws a Failure saying what became of it when it returns false.
    void Require(std::string const& what, std::function<bool()> const& request);
    // Runs `request` and gives the records it left when it returns false; none on success.
    bool Try(std::function<bool()> const& request, std::vector<Record>& records);
    // The Failure for `what` from the records of a request that returned false.
    Failure Explained(std::string const& what, std::vector<Record> const& records) const;

private:
    Options const& options;
    int clientId = 0;
    std::unique_ptr<IpcClient> client;
};

// Why `id` cannot be a client id here, or empty: its event port must be a port of its own.
std::string ClientIdProblem(long long id);

}  // namespace Orva::Ipc::Cli
