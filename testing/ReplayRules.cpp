// The replay's stateless rules: match keys, the client of a request, a get's values in the
// request's order, scaled times, bytes in the report.
#include "ReplayRules.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <vector>

#include "ByteText.h"
#include "RequestHandler.h"

namespace Orva::Ipc::Testing {

using std::chrono::milliseconds;

namespace {

// A request or an answer in the report: enough to tell it, short enough for one line.
constexpr std::size_t MaxShown = 200;

bool IsCommand(std::string_view line, std::string_view command)
{
    return line.substr(0, command.size()) == command &&
           (line.size() == command.size() || line[command.size()] == ':');
}

// The keys of a get or the key=value pairs of a set, as the server reads them, sorted; nullopt
// for any other line.
std::optional<std::vector<std::string>> SortedFields(std::string_view line)
{
    std::vector<std::string> fields;
    if (IsCommand(line, "get")) {
        for (auto key : GetKeys(line))
            fields.emplace_back(key);
    } else if (IsCommand(line, "set")) {
        auto const pairs = SetPairs(line);
        if (!pairs)
            return std::nullopt;
        // A key ends at its first '=', so no two pair lists give the same fields.
        for (auto const& [key, value] : *pairs) {
            std::string field = key;
            field += '=';
            field += value;
            fields.push_back(std::move(field));
        }
    } else {
        return std::nullopt;
    }
    std::sort(fields.begin(), fields.end());
    return fields;
}

}  // namespace

std::string Shown(std::string_view bytes)
{
    std::string text = Escaped(bytes.substr(0, MaxShown));
    if (bytes.size() > MaxShown)
        text += "... (" + std::to_string(bytes.size()) + " bytes)";
    return text;
}

std::string RequestText(std::string_view line, bool framed)
{
    return framed ? Shown(line) : "(no frame prefix) " + Shown(line);
}

std::string AnswerText(std::optional<std::string> const& answer)
{
    return answer ? "\"" + Shown(*answer) + "\"" : std::string("no answer");
}

milliseconds Scaled(milliseconds recorded, double scale)
{
    double const scaled = static_cast<double>(recorded.count()) * scale;
    if (!(scaled < static_cast<double>(SimulatorMaxHold.count())))
        return SimulatorMaxHold;
    return milliseconds(std::llround(std::max(scaled, 0.0)));
}

// The client a request comes from: the simulator's knowledge (the socket of its register, the id
// of a register line), else the id an unregister or status line names. The library moves its
// request socket after every answer, so that most of a client's requests reach the replay from
// ports nobody registered: those stay unknown and match any client's entries.
int ClientOf(IncomingRequest const& request)
{
    if (request.clientId >= 0 || !request.framed)
        return request.clientId;
    int const id = ClientNamedBy(request.line).value_or(-1);
    return id >= 0 ? id : -1;
}

bool IsRegister(IncomingRequest const& request)
{
    return request.framed && request.clientId >= 0 && request.line.rfind("register:", 0) == 0;
}

std::size_t MatchKeyHash::operator()(MatchKey const& key) const
{
    return std::hash<std::string_view>()(key.text) * 3 + static_cast<std::size_t>(key.form);
}

MatchKey KeyOf(std::string_view line, bool framed, ReplayOptions::Match match, std::string& sorted)
{
    if (!framed)
        return MatchKey{MatchKey::Form::Unframed, line};
    if (match == ReplayOptions::Match::AnyKeyOrder) {
        if (auto const fields = SortedFields(line)) {
            // Each field behind its length, so that no two lists give one key; the command word
            // first, so that a get and a set of the same text differ.
            sorted.assign(line.substr(0, 3));
            for (auto const& field : *fields)
                sorted += std::to_string(field.size()) + ":" + field;
            return MatchKey{MatchKey::Form::Fields, sorted};
        }
    }
    return MatchKey{MatchKey::Form::Line, line};
}

// The recorded reply of a get matched in another key order, its values in the order the request
// names the keys, so that each key still gets its own value: the first line stays (the library
// ignores what follows "OK" on it), so do the values past the last key and the bytes after the
// last CR LF, which the library ignores too. A repeated key's values go in their recorded order.
// A reply of another shape (an error, fewer values than keys) goes as recorded.
std::optional<std::string> InRequestOrder(ConversationEntry const& recorded,
                                          std::string const& request)
{
    constexpr std::string_view lineEnd = "\r\n";
    auto const& reply = recorded.answer;
    if (!reply || recorded.sent == request || !IsCommand(recorded.sent, "get") ||
        reply->compare(0, 2, "OK") != 0)
        return reply;
    std::string_view const whole = *reply;
    std::size_t const firstEnd = whole.find(lineEnd);
    if (firstEnd == std::string_view::npos)
        return reply;
    auto const recordedKeys = GetKeys(recorded.sent);
    std::vector<std::string_view> values;
    std::string_view rest = whole.substr(firstEnd + lineEnd.size());
    while (values.size() < recordedKeys.size()) {
        std::size_t const end = rest.find(lineEnd);
        if (end == std::string_view::npos)
            return reply;
        values.push_back(rest.substr(0, end));
        rest.remove_prefix(end + lineEnd.size());
    }
    // Equal keys keep the order they were put in.
    std::multimap<std::string_view, std::string_view> byKey;
    for (std::size_t i = 0; i < values.size(); ++i)
        byKey.emplace(recordedKeys[i], values[i]);
    std::string reordered(whole.substr(0, firstEnd + lineEnd.size()));
    for (auto key : GetKeys(request)) {
        auto const found = byKey.lower_bound(key);
        if (found == byKey.end() || found->first != key)
            return reply;
        reordered.append(found->second).append(lineEnd);
        byKey.erase(found);
    }
    reordered.append(rest);
    return reordered;
}

}  // namespace Orva::Ipc::Testing
