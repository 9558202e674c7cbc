// The simulator's answers to request lines, without sockets: the client table and the value
// store with its state file. The socket side (testing/Simulator.cpp) feeds it one line at a time.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "StateFile.h"

namespace Orva::Ipc::Testing {

// Thread-safe: every member takes the handler's own lock, and none calls out while holding it.
class RequestHandler
{
public:
    using Endpoint = boost::asio::ip::udp::endpoint;

    // What a request line asks for: the reply (none: stay silent) and events to send after it.
    struct Outcome
    {
        std::optional<std::string> reply;
        std::vector<std::pair<std::string, std::optional<int>>> events;  // text, client (all)
        std::optional<int> registered;  // the client whose register this was
    };

    // A registered client: where its events go and the socket its register came from.
    struct Client
    {
        Endpoint events;
        Endpoint requests;
    };

    // At most this many clients are registered at once.
    static constexpr std::size_t MaxClients = 1024;

    // `values` is the store to start with; with a state file, every accepted set is saved to it
    // before it is answered "OK".
    RequestHandler(std::map<std::string, std::string> values, std::shared_ptr<StateFile> state);

    // Answers one request line (without the frame prefix) that came from `source`.
    Outcome Handle(std::string_view line, Endpoint const& source);

    std::map<std::string, std::string> Values() const;
    void SetValue(std::string const& key, std::string const& value);
    // Saves the store once more (at start and stop); false with `why` when that failed.
    bool Save(std::string& why) const;

    // Forgets every registered client and replaces the store with `values`, as a server started
    // again would hold them; gives how many clients were forgotten.
    std::size_t Restart(std::map<std::string, std::string> values);

    std::map<int, Client> Clients() const;
    // The client whose register came from `source`, or -1.
    int ClientOfRequestPeer(Endpoint const& source) const;

private:
    Outcome Register(std::vector<std::string_view> const& fields, Endpoint const& source);
    Outcome Unregister(std::vector<std::string_view> const& fields);
    Outcome Get(std::string_view line);
    Outcome Set(std::string_view line);

    mutable std::mutex mutex;
    std::map<std::string, std::string> values;
    std::shared_ptr<StateFile> state;
    std::map<int, Client> clients;
};

// The protocol's command words, the first field of every request line the library sends. The
// handler answers each: register, unregister, get, set and emitevent by their own rules, the
// others "OK" whatever their arguments. A fault plan's command is one of them.
inline constexpr std::array<std::string_view, 12> CommandWords = {
    "register", "unregister", "get",     "set", "emitevent", "log",
    "status",   "led",        "restart", "ntp", "sd",        "net"};

// Why `word` cannot be a fault plan's command ("'gett' is no command of the protocol: register,
// unregister, ..."); empty for a command word, and for the empty word, which means every one.
std::string FaultCommandProblem(std::string_view word);

// The fields of `text` between its colons; an empty text gives one empty field.
std::vector<std::string_view> SplitColons(std::string_view text);

// The client a line (without the frame prefix) names: the id of register:ID:PORT, unregister:ID
// and status:STATUS:ID:PID; nullopt for any other line or an id that is not a whole int.
std::optional<int> ClientNamedBy(std::string_view line);

// The keys a get line (without the frame prefix) names, in its order; none for "get" and "get:".
std::vector<std::string_view> GetKeys(std::string_view line);
// The pairs a set line (without the frame prefix) writes, in its order; none for "set". Values are
// sent unprotected, so a field without '=' continues the value before it (set:K=a:b sets K to
// "a:b") and a key ends at its first '=' (set:K=a=b sets K to "a=b"). Nullopt when the first field
// has no '='.
std::optional<std::vector<std::pair<std::string, std::string>>> SetPairs(std::string_view line);

}  // namespace Orva::Ipc::Testing
