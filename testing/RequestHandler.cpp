// The simulator's answers to request lines: register and unregister, get and set on the value
// store, the acknowledged reports, emitevent.
#include "RequestHandler.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "IpcProtocol.h"

namespace Orva::Ipc::Testing {

namespace {

// A key named in an error reply, cut so that the reply stays well within what the library reads.
std::string KeyText(std::string_view key)
{
    constexpr std::size_t MaxKeyShown = 200;
    // The limit counts bytes: a key of 200 bytes is shown whole, one of 201 becomes its first 200
    // and "...".
    return key.size() <= MaxKeyShown ? std::string(key)
                                     : std::string(key.substr(0, MaxKeyShown)) + "...";
}

// Accepts a number only when it takes up the whole text: "12x" stops before the end, a value too
// large for `Number` reports an error, and both give false. Leading spaces and a leading '+' are
// refused too, as from_chars skips neither.
template <typename Number>
bool ParseWhole(std::string_view text, Number& number)
{
    auto const* end = text.data() + text.size();
    auto const result = std::from_chars(text.data(), end, number);
    return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

// Leaves `events` and `registered` empty; the callers that need them fill them in afterwards.
RequestHandler::Outcome Reply(std::string text)
{
    RequestHandler::Outcome outcome;
    outcome.reply = std::move(text);
    return outcome;
}

}  // namespace

// Works on views into `text`, so the fields must not outlive it. Empty fields are kept: "a::b"
// gives "a", "" and "b", and "a:" gives "a" and "". The result is therefore never empty, and
// callers may read the first field unchecked.
std::vector<std::string_view> SplitColons(std::string_view text)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        std::size_t const colon = text.find(':', start);
        fields.push_back(
            text.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos)
            return fields;
        start = colon + 1;
    }
}

std::string FaultCommandProblem(std::string_view word)
{
    if (word.empty() ||
        std::find(CommandWords.begin(), CommandWords.end(), word) != CommandWords.end())
        return {};
    std::string problem = "'" + std::string(word) + "' is no command of the protocol:";
    for (std::size_t i = 0; i < CommandWords.size(); ++i)
        problem.append(i == 0 ? " " : ", ").append(CommandWords[i]);
    return problem;
}

std::optional<int> ClientNamedBy(std::string_view line)
{
    auto const fields = SplitColons(line);
    // The index of the id field, chosen by command and exact field count. 0 is the command's own
    // place, so it can stand for "names no client".
    std::size_t const place = (fields[0] == "register" && fields.size() == 3) ||
                                      (fields[0] == "unregister" && fields.size() == 2)
                                  ? 1
                              : fields[0] == "status" && fields.size() == 4 ? 2
                                                                            : 0;
    int id = 0;
    if (place == 0 || !ParseWhole(fields[place], id))
        return std::nullopt;
    // A negative id is returned as it stands; ClientOf turns it into -1.
    return id;
}

std::vector<std::string_view> GetKeys(std::string_view line)
{
    // "get" and "get:" both ask for no value: the library sends the second for an empty key set,
    // its message creator the first.
    if (line.size() <= 4)
        return {};
    // Skips four characters without looking at them, so the caller must already know that this is
    // a get line.
    return SplitColons(line.substr(4));
}

std::optional<std::vector<std::pair<std::string, std::string>>> SetPairs(std::string_view line)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    if (line.size() <= 3)
        return pairs;
    for (auto field : SplitColons(line.substr(4))) {
        std::size_t const equals = field.find('=');
        if (equals == std::string_view::npos) {
            // There is no value to continue yet. "set:" ends here as well, since its remainder
            // splits into one empty field; only a bare "set" gives an empty list.
            if (pairs.empty())
                return std::nullopt;
            // Puts back the colon that the split removed: "set:A=1:2:B=3" splits into "A=1", "2"
            // and "B=3", and gives A the value "1:2" and B the value "3".
            pairs.back().second += ':';
            pairs.back().second += field;
            continue;
        }
        pairs.emplace_back(std::string(field.substr(0, equals)),
                           std::string(field.substr(equals + 1)));
    }
    return pairs;
}

RequestHandler::RequestHandler(std::map<std::string, std::string> values,
                               std::shared_ptr<StateFile> state)
    : values(std::move(values)), state(std::move(state))
{
}

RequestHandler::Outcome RequestHandler::Handle(std::string_view line, Endpoint const& source)
{
    auto const fields = SplitColons(line);
    std::string_view const command = fields.front();
    if (command == "register")
        return Register(fields, source);
    if (command == "unregister")
        return Unregister(fields);
    if (command == "get")
        return Get(line);
    if (command == "set")
        return Set(line);
    if (command == "emitevent") {
        // An event with no name reaches no handler that subscribed by name.
        if (fields.size() < 2 || fields[1].empty())
            return Reply("ERROR no event name");
        Outcome outcome = Reply("OK");
        outcome.events.emplace_back(line.substr(std::string_view("emitevent:").size()),
                                    std::nullopt);
        return outcome;
    }
    // Every command word not answered above is acknowledged.
    if (std::find(CommandWords.begin(), CommandWords.end(), command) != CommandWords.end())
        return Reply("OK");
    return Reply("ERROR unknown command");
}

RequestHandler::Outcome RequestHandler::Register(std::vector<std::string_view> const& fields,
                                                 Endpoint const& source)
{
    int id = 0;
    long long port = 0;
    if (fields.size() != 3 || !ParseWhole(fields[1], id) || !ParseWhole(fields[2], port))
        return Reply("ERROR bad register");
    // The library binds its listener to the port reduced to 16 bits; events go there. Neither 0
    // nor the server's own port can be a listener's (the library refuses the ids that give
    // them): events sent there would reach no client, or come back to a server as requests.
    auto const eventPort = static_cast<std::uint16_t>(static_cast<unsigned long long>(port));
    if (eventPort == 0 || eventPort == Protocol::ServerPort)
        return Reply("ERROR bad port");
    std::lock_guard lock(mutex);
    if (clients.size() >= MaxClients && clients.count(id) == 0)
        return Reply("ERROR too many clients");
    clients[id] = Client{Endpoint(source.address(), eventPort), source};
    Outcome outcome = Reply("OK");
    outcome.registered = id;
    return outcome;
}

RequestHandler::Outcome RequestHandler::Unregister(std::vector<std::string_view> const& fields)
{
    int id = 0;
    if (fields.size() != 2 || !ParseWhole(fields[1], id))
        return Reply("ERROR bad unregister");
    std::lock_guard lock(mutex);
    return Reply(clients.erase(id) ? "OK" : "UNHANDLED unknown client");
}

RequestHandler::Outcome RequestHandler::Get(std::string_view line)
{
    std::string reply = "OK\r\n";
    // A repeated key is answered each time it is named.
    std::lock_guard lock(mutex);
    for (auto key : GetKeys(line)) {
        auto const found = values.find(std::string(key));
        // One unknown key drops the values gathered so far, so a reply never holds only part of
        // what was asked.
        if (found == values.end())
            return Reply("ERROR unknown key " + KeyText(key));
        reply += found->second;
        reply += "\r\n";
    }
    return Reply(std::move(reply));
}

RequestHandler::Outcome RequestHandler::Set(std::string_view line)
{
    auto const parsed = SetPairs(line);
    if (!parsed)
        return Reply("ERROR bad set");
    auto const& pairs = *parsed;
    if (pairs.empty())
        return Reply("OK");
    std::lock_guard lock(mutex);
    // Views into the keys of `parsed`, which outlives the set.
    std::set<std::string_view> seen;
    // All pairs are checked before the first is written, so a refused line changes nothing.
    for (auto const& [key, value] : pairs) {
        if (values.count(key) == 0)
            return Reply("ERROR unknown key " + KeyText(key));
        // Which of two values would be meant is anybody's guess; neither is taken.
        if (!seen.insert(key).second)
            return Reply("ERROR repeated key " + KeyText(key));
        if (!IsStorableValue(value))
            return Reply("ERROR bad value " + KeyText(key));
        // Stored, it could never be read back: every get of the key would fail at the client.
        if (value.size() > MaxStoredValue)
            return Reply("ERROR value too long " + KeyText(key) + ": " +
                         std::to_string(value.size()) + " bytes, a get reply carries at most " +
                         std::to_string(MaxStoredValue));
    }
    // Copied under the same lock that covers the save, so no other thread can read values that are
    // later rolled back.
    auto before = values;
    for (auto const& [key, value] : pairs)
        values[key] = value;
    std::string why;
    // The set counts as accepted only once it is on disk.
    if (state && !state->Save(values, why)) {
        values = std::move(before);
        return Reply("ERROR state not saved");
    }
    return Reply("OK");
}

std::map<std::string, std::string> RequestHandler::Values() const
{
    std::lock_guard lock(mutex);
    return values;
}

// Unlike Set, this checks nothing, may add a new key and does not write the state file; the value
// reaches it with the next successful save.
void RequestHandler::SetValue(std::string const& key, std::string const& value)
{
    std::lock_guard lock(mutex);
    values[key] = value;
}

bool RequestHandler::Save(std::string& why) const
{
    std::lock_guard lock(mutex);
    // Without a state file there is nothing to save, which counts as success and leaves `why`
    // untouched.
    return !state || state->Save(values, why);
}

std::size_t RequestHandler::Restart(std::map<std::string, std::string> startValues)
{
    std::lock_guard lock(mutex);
    std::size_t const forgotten = clients.size();
    clients.clear();
    values = std::move(startValues);
    return forgotten;
}

std::map<int, RequestHandler::Client> RequestHandler::Clients() const
{
    std::lock_guard lock(mutex);
    return clients;
}

int RequestHandler::ClientOfRequestPeer(Endpoint const& source) const
{
    std::lock_guard lock(mutex);
    // Address and port must both match. If several ids registered from one socket, the lowest is
    // returned, as the map is ordered by id.
    for (auto const& [id, client] : clients)
        if (client.requests == source)
            return id;
    return -1;
}

}  // namespace Orva::Ipc::Testing
