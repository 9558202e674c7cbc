// get and set: named values, one or several in one request.
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ByteText.h"
#include "Checks.h"
#include "Cli.h"
#include "Diagnosis.h"
#include "Output.h"
#include "Session.h"

namespace Orva::Ipc::Cli {

namespace {

using ValueMap = std::map<std::string, std::string>;

// Works on the keys as typed, because a ValueMap would already have merged the repeats. The key is
// escaped so that unprintable bytes do not reach the terminal raw.
void RefuseRepeatedKey(std::string const& command, std::vector<std::string> const& keys)
{
    std::set<std::string> seen;
    for (auto const& key : keys)
        if (!seen.insert(key).second)
            throw UsageError(command + ": key '" + Testing::Escaped(key) + "' is given twice");
}

// Both key checks come before the Session, so a usage error is reported without registering a
// client or sending anything.
int Get(Options const& options, std::vector<std::string> const& keys)
{
    RefuseRepeatedKey("get", keys);
    if (options.json)
        for (auto const& key : keys)
            if (!Testing::IsUtf8(key))
                throw UsageError("get: with --json every key must be UTF-8 text");
    Session session(options);
    ValueMap values;
    // Each key starts with an empty value, which the request fills in place. The map sorts the
    // keys, so `get B A` asks for A first.
    for (auto const& key : keys)
        values.emplace(key, std::string());
    // No key is repeated by now, so one entry means that one key was given.
    if (values.size() == 1) {
        auto& entry = *values.begin();
        session.Require("get " + entry.first,
                        [&] { return session.Client().GetValue(entry.first, entry.second); });
    } else {
        std::vector<Record> records;
        // Try instead of Require, because the records are needed below to tell a short reply from
        // other failures.
        bool const read = session.Try([&] { return session.Client().GetValues(values); }, records);
        if (!read) {
            // A short reply is refused whole; the library says how many values came, and the
            // keys are named in the order the request gave them.
            std::vector<std::string> ordered;
            // Walks the same map the request was built from, which keeps the names in request
            // order.
            for (auto const& entry : values)
                ordered.push_back(entry.first);
            auto const received = ValuesReceived(records);
            auto const verdict = Explain(records);
            // The count is used only when Explain found no cause of its own; a verdict it did
            // reach takes precedence.
            if (verdict.kind == Verdict::Kind::Unread && received)
                throw Failure(ShortReplyText("get", session.ServerText(), ordered, *received));
            throw session.Explained("get", records);
        }
    }
    std::vector<Field> fields;
    for (auto const& [key, value] : values)
        fields.push_back(Field{key, value});
    // Fields are handed over in key order, not in the order of the command line.
    PrintFields(options, fields);
    return ExitSuccess;
}

// Splits the pairs into a map for the request and a list of keys for the repeat check, and sends
// only after that check has passed.
int Set(Options const& options, std::vector<std::string> const& pairs)
{
    ValueMap values;
    std::vector<std::string> keys;
    for (auto const& pair : pairs) {
        // The first '=' separates, so `A=b=c` sets A to `b=c`, and `A=` sets it to an empty value.
        auto const equals = pair.find('=');
        keys.push_back(pair.substr(0, equals));
        values[keys.back()] = pair.substr(equals + 1);
    }
    // Must look at `keys`: for `A=1 A=2` the map holds just A=2, and the first value would be lost
    // unnoticed.
    RefuseRepeatedKey("set", keys);
    Session session(options);
    // All pairs travel in one SetValues request; a lone pair uses SetValue, and its key is named
    // in the error.
    if (values.size() == 1) {
        auto const& entry = *values.begin();
        session.Require("set " + entry.first,
                        [&] { return session.Client().SetValue(entry.first, entry.second); });
    } else {
        session.Require("set", [&] { return session.Client().SetValues(values); });
    }
    return ExitSuccess;
}

}  // namespace

void RegisterValues(Registry const& registry)
{
    // The vector is shared by the option, which fills it during parsing, and the action, which
    // reads it afterwards.
    auto keys = std::make_shared<std::vector<std::string>>();
    auto* get = registry.Add("get", "Read named values",
                             [&options = registry.options, keys] { return Get(options, *keys); });
    get->add_option("KEY", *keys, "Value keys, e.g. Hostname IpAddress")
        ->required()
        ->check(KeyCheck);

    auto pairs = std::make_shared<std::vector<std::string>>();
    auto* set = registry.Add("set", "Write named values",
                             [&options = registry.options, pairs] { return Set(options, *pairs); });
    set->add_option("KEY=VALUE", *pairs, "Pairs to write; a key may be given once")
        ->required()
        ->check(KeyValueCheck);
}

}  // namespace Orva::Ipc::Cli
