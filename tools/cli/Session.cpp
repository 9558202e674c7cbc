// The client of one command.
#include "Session.h"

#include <chrono>
#include <iostream>

#include <unistd.h>

#include <boost/system/system_error.hpp>

#include "Diagnosis.h"

namespace Orva::Ipc::Cli {

namespace {

// Without --client-id a command that does not listen takes the first free id from here on.
constexpr int FirstFreeId = 100;
// With FirstFreeId 100 the search covers ids 100 to 299.
constexpr int FreeIdAttempts = 200;

// The address is the server's: the client listens on the address it sends to, so the text pairs
// that address with the id's event port.
std::string PortText(Options const& options, int id)
{
    return options.server.address + ":" + std::to_string(Protocol::EventPort(id));
}

}  // namespace

// Taking the id as long long keeps the sum below from overflowing int for an id near the int
// limit. With the base 1900 that the program's help names, id 100 gives port 2000 and passes,
// while id 63636 gives 65536 and is refused.
std::string ClientIdProblem(long long id)
{
    long long const port = Protocol::EventPortBase + id;
    if (port == Protocol::ServerPort)
        return "client id " + std::to_string(id) + " would listen on the server's port " +
               std::to_string(Protocol::ServerPort);
    // The lower bound matters for negative ids: a base of 1900 and id -1900 would give port 0.
    if (port < 1 || port > 65535)
        return "client id " + std::to_string(id) + " gives listener port " + std::to_string(port) +
               ", outside 1..65535";
    return {};
}

Session::Session(Options const& options, std::optional<int> listenId,
                 std::function<void(IpcClient&)> const& beforeStart)
    : options(options)
{
    IpcClientOptions clientOptions;
    clientOptions.replyWait = std::chrono::milliseconds(options.timeoutMs);
    // A user at a prompt wants "nothing listens there" at once, not after the reply wait.
    clientOptions.failFastWithoutServer = !options.waitForServer;
    // Always explicit, so that the client goes exactly where --verbose says.
    clientOptions.serverAddress = options.server.address;
    clientOptions.serverPort = options.server.port;
    std::optional<int> const fixed = options.clientId ? options.clientId : listenId;
    int const first = fixed.value_or(FirstFreeId);
    int const attempts = fixed ? 1 : FreeIdAttempts;
    for (int id = first; id < first + attempts && !client; ++id) {
        // On the server's own address and port the listener would answer the requests itself.
        bool const onServerPort = Protocol::EventPort(id) == options.server.port;
        if (!ClientIdProblem(id).empty() || (onServerPort && !fixed))
            continue;
        if (onServerPort)
            throw UsageError("client id " + std::to_string(id) +
                             " would listen on the server's port " +
                             std::to_string(options.server.port));
        try {
            client = std::make_unique<IpcClient>(id, ::getpid(), clientOptions);
            clientId = id;
        } catch (boost::system::system_error const& error) {
            if (error.code() != boost::system::errc::address_in_use)
                throw Failure("client id " + std::to_string(id) + ": cannot bind " +
                              PortText(options, id) + ": " + error.what());
            if (fixed)
                throw Failure("client id " + std::to_string(id) + ": port " +
                              std::to_string(Protocol::EventPort(id)) + " on " +
                              options.server.address +
                              " is taken (another client with this id? choose another with "
                              "--client-id)");
        }
    }
    if (!client)
        throw Failure("no free client id from " + std::to_string(first) + " to " +
                      std::to_string(first + attempts - 1) + ": every port is taken");
    if (options.verbose) {
        std::cerr << "orva-ipc: server " << options.ServerText();
        if (options.serverFrom == ServerEnvironmentVariable)
            std::cerr << " (from " << ServerEnvironmentVariable << ", a setting for tests)";
        else if (!options.serverFrom.empty())
            std::cerr << " (from " << options.serverFrom << ")";
        std::cerr << "\norva-ipc: client id " << clientId << ", events on "
                  << PortText(options, clientId) << std::endl;
    }
    if (beforeStart)
        beforeStart(*client);
    Require("register", [&] { return client->Start(); });
}

Session::~Session()
{
    client->Stop();
}

// The records are cleared first, so that a failure is explained by this request's own records and
// not by those of an earlier one. If `request` throws, `records` keeps what the caller had in it.
bool Session::Try(std::function<bool()> const& request, std::vector<Record>& records)
{
    ClearRecords();
    bool const done = request();
    records = TakeRecords();
    if (done)
        records.clear();
    return done;
}

Failure Session::Explained(std::string const& what, std::vector<Record> const& records) const
{
    return Failure(FailureText(what, Explain(records), options));
}

// The constructor uses this too, so a failed registration is reported in the same way as any later
// request.
void Session::Require(std::string const& what, std::function<bool()> const& request)
{
    std::vector<Record> records;
    if (!Try(request, records))
        throw Explained(what, records);
}

}  // namespace Orva::Ipc::Cli
