// The conversation file: one JSON object per line, read strictly so that a hand edit that went
// wrong is refused with its line instead of replaying something else.
#include "testing/Conversation.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <limits>
#include <set>
#include <streambuf>
#include <utility>

#include <nlohmann/json.hpp>

#include "ByteText.h"
#include "RequestHandler.h"
#include "StateFile.h"

namespace Orva::Ipc::Testing {

namespace {

constexpr char const* HeaderKey = "orva-ipc-conversation";
constexpr int FormatVersion = 1;
constexpr std::int64_t LongestMs = MaxConversationTime.count();

using Json = nlohmann::json;

// Reads one entry's object, naming the line in every refusal.
class EntryReader
{
public:
    EntryReader(Json const& object, std::string const& name, std::size_t line)
        : object(object), name(name), line(line)
    {
    }

    // Must not return: the readers below go on to dereference what they have just checked, relying
    // on this to leave the method.
    [[noreturn]] void Refuse(std::string const& what) const
    {
        throw ConversationError(name + ":" + std::to_string(line) + ": " + what, line);
    }

    // Catches misspelt optional fields, which would otherwise pass unnoticed: without this, a
    // mistyped "at_ms" would simply be read as 0. Known keys that are absent are not reported
    // here; the method reading each field decides that.
    void OnlyKeys(std::initializer_list<char const*> known) const
    {
        for (auto const& item : object.items()) {
            bool found = false;
            for (char const* key : known)
                found = found || item.key() == key;
            if (!found)
                Refuse("unknown field \"" + item.key() + "\"");
        }
    }

    std::string Bytes(char const* key) const
    {
        // With null disallowed, OptionalBytes either returns bytes or throws, so the value is
        // present when it is dereferenced.
        auto const value = OptionalBytes(key, false);
        return *value;
    }

    // A field that may be null; `nullAllowed` false refuses null too.
    std::optional<std::string> OptionalBytes(char const* key, bool nullAllowed = true) const
    {
        auto const found = object.find(key);
        if (found == object.end())
            Refuse(std::string("the field \"") + key + "\" is missing");
        if (found->is_null() && nullAllowed)
            return std::nullopt;
        // A null that is not allowed gets this far too; BytesFromJson yields nothing for it, so it
        // is refused like any other wrong type.
        auto bytes = BytesFromJson(*found);
        if (!bytes)
            Refuse(std::string("\"") + key + "\" must be a string or {\"hex\": \"...\"}" +
                   (nullAllowed ? " or null" : ""));
        return bytes;
    }

    std::chrono::milliseconds Milliseconds(char const* key) const
    {
        auto const found = object.find(key);
        if (found == object.end())
            return std::chrono::milliseconds(0);
        // The type is tested first, because get on a string would throw the JSON library's own
        // exception, without the line. A missing field counts as 0, but null or 1.5 is refused;
        // 86400000 still passes and 86400001 does not.
        if (!found->is_number_integer() || found->get<std::int64_t>() < 0 ||
            found->get<std::int64_t>() > LongestMs)
            Refuse(std::string("\"") + key +
                   "\" must be a whole number of milliseconds from 0 to " +
                   std::to_string(LongestMs));
        return std::chrono::milliseconds(found->get<std::int64_t>());
    }

    std::optional<int> Client(bool required) const
    {
        auto const found = object.find("client");
        if (found == object.end() || found->is_null()) {
            if (required)
                Refuse("an event needs the \"client\" it went to");
            return std::nullopt;
        }
        // The range is checked in 64 bits before narrowing, so 2147483648 is refused instead of
        // turning into a different client id.
        if (!found->is_number_integer() ||
            found->get<std::int64_t>() < std::numeric_limits<int>::min() ||
            found->get<std::int64_t>() > std::numeric_limits<int>::max())
            Refuse("\"client\" must be a client id (a whole number) or null");
        return static_cast<int>(found->get<std::int64_t>());
    }

private:
    // References, not copies: the object and the name must outlive the reader, which ReadEntry
    // therefore keeps local to its call.
    Json const& object;
    std::string const& name;
    std::size_t line;
};

ConversationEntry ReadEntry(Json const& object, std::string const& name, std::size_t line)
{
    EntryReader const reader(object, name, line);
    ConversationEntry entry;
    entry.line = line;
    // Tested first, so a line holding both "event" and "request" is read as an event, and OnlyKeys
    // then refuses "request" as unknown.
    if (object.contains("event")) {
        reader.OnlyKeys({"client", "event", "at_ms", "answer", "ms"});
        entry.kind = ConversationEntry::Kind::Event;
        entry.client = reader.Client(true);
        entry.sent = reader.Bytes("event");
        entry.at = reader.Milliseconds("at_ms");
        // May be null but not absent: ConversationLine writes the field even when there was no
        // answer, so a missing one means the line was damaged.
        entry.answer = reader.OptionalBytes("answer");
    } else if (object.contains("request") || object.contains("datagram")) {
        if (object.contains("request") && object.contains("datagram"))
            reader.Refuse("an exchange holds \"request\" or \"datagram\", not both");
        reader.OnlyKeys({"client", "request", "datagram", "reply", "ms"});
        entry.framed = object.contains("request");
        entry.client = reader.Client(false);
        entry.sent = reader.Bytes(entry.framed ? "request" : "datagram");
        entry.answer = reader.OptionalBytes("reply");
    } else {
        reader.Refuse("an entry needs \"request\", \"datagram\" or \"event\"");
    }
    entry.took = reader.Milliseconds("ms");
    return entry;
}

std::string NumberOrNull(std::optional<int> number)
{
    return number ? std::to_string(*number) : "null";
}

std::string BytesOrNull(std::optional<std::string> const& bytes)
{
    // BytesToJson has already turned anything but UTF-8 into hex, so dump does not throw on it.
    // Line feeds come out escaped, which keeps an entry on one line.
    return bytes ? BytesToJson(*bytes).dump() : "null";
}

bool IsBlank(std::string const& line)
{
    // Carriage returns count as blank because getline takes off only the line feed, so an empty
    // line ending in CR LF still holds one.
    return line.find_first_not_of(" \t\r") == std::string::npos;
}

// A key that an object of the line gives twice: which of the two was meant is anybody's guess.
struct RepeatedKey
{
    std::string key;
};

// One line's object. A parser callback sees every key of every object, nested ones too, before
// the object is built, so that a repeated key is refused instead of the last one winning.
Json ParseLine(std::string const& text)
{
    std::vector<std::set<std::string>> keys;  // of each object open at this point of the line
    return Json::parse(text, [&keys](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start)
            keys.emplace_back();
        else if (event == Json::parse_event_t::object_end)
            keys.pop_back();
        else if (event == Json::parse_event_t::key &&
                 !keys.back().insert(parsed.get<std::string>()).second)
            throw RepeatedKey{parsed.get<std::string>()};
        return true;
    });
}

// The library's message after its "[json.exception.NAME.ID] " tag.
std::string ProblemText(std::string const& what)
{
    auto const tag = what.find("] ");
    return what.rfind("[json.exception.", 0) == 0 && tag != std::string::npos ? what.substr(tag + 2)
                                                                              : what;
}

// The lines from the stream's place on (the last one may lack its line feed), when it can seek
// back there; bounded as the reader is, so that counting never reads further than it would.
std::optional<std::size_t> LinesAhead(std::istream& in)
{
    auto const start = in.tellg();
    if (start == std::istream::pos_type(-1))
        return std::nullopt;
    std::size_t lines = 1;
    std::size_t total = 0;
    std::array<char, 65536> chunk{};
    while (total <= MaxConversationBytes &&
           (in.read(chunk.data(), chunk.size()) || in.gcount() > 0)) {
        auto const got = static_cast<std::size_t>(in.gcount());
        lines += static_cast<std::size_t>(std::count(chunk.data(), chunk.data() + got, '\n'));
        total += got;
    }
    in.clear();
    if (!in.seekg(start))
        return std::nullopt;
    return lines;
}

// A text in memory as a stream that can tell and seek its place, without a copy of the text.
class ViewBuffer : public std::streambuf
{
public:
    explicit ViewBuffer(std::string_view text)
    {
        // The stream only reads: the get area never writes through the pointers.
        char* const begin = const_cast<char*>(text.data());
        setg(begin, begin, begin + text.size());
    }

protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir way, std::ios_base::openmode) override
    {
        off_type const base = way == std::ios_base::beg   ? 0
                              : way == std::ios_base::cur ? gptr() - eback()
                                                          : egptr() - eback();
        return seekpos(pos_type(base + offset), std::ios_base::in);
    }
    pos_type seekpos(pos_type place, std::ios_base::openmode) override
    {
        off_type const at = place;
        if (at < 0 || at > egptr() - eback())
            return pos_type(off_type(-1));
        setg(eback(), eback() + at, egptr());
        return place;
    }
};

}  // namespace

std::string ConversationHeader()
{
    return std::string("{\"") + HeaderKey + "\":" + std::to_string(FormatVersion) + "}";
}

std::string ConversationLine(ConversationEntry const& entry)
{
    // Written by hand rather than through a JSON object, so that the keys keep this order.
    std::string line = "{\"client\":" + NumberOrNull(entry.client);
    if (entry.kind == ConversationEntry::Kind::Event) {
        line += ",\"event\":" + BytesToJson(entry.sent).dump();
        line += ",\"at_ms\":" + std::to_string(entry.at.count());
        line += ",\"answer\":" + BytesOrNull(entry.answer);
    } else {
        line += entry.framed ? ",\"request\":" : ",\"datagram\":";
        line += BytesToJson(entry.sent).dump();
        line += ",\"reply\":" + BytesOrNull(entry.answer);
    }
    line += ",\"ms\":" + std::to_string(entry.took.count()) + "}";
    return line;
}

std::string ConversationText(Conversation const& conversation)
{
    std::string text = ConversationHeader() + "\n";
    for (auto const& entry : conversation.entries)
        text += ConversationLine(entry) + "\n";
    return text;
}

Conversation ParseConversation(std::istream& in, std::string const& name)
{
    Conversation conversation;
    // Room for every line at once where the stream can tell: a vector grown by doubling holds
    // twice the entries at its last move, and the memory freed by the moves stays in the heap.
    if (auto const lines = LinesAhead(in))
        conversation.entries.reserve(*lines);
    bool headerSeen = false;
    std::size_t number = 0;
    std::size_t total = 0;
    // Room for one byte over the bound, so that a line over it is told from one that just fits.
    std::string line(MaxConversationLine + 2, '\0');
    auto const refuse = [&name](std::size_t at, std::string const& what) {
        throw ConversationError(name + ":" + std::to_string(at) + ": " + what, at);
    };
    while (in.getline(line.data(), static_cast<std::streamsize>(line.size())) || in.gcount() > 0) {
        ++number;
        auto const length = static_cast<std::size_t>(in.gcount());
        // gcount counts the line feed that getline took off; a last line may have none.
        std::size_t const kept = in.eof() ? length : length - 1;
        if ((in.fail() && !in.eof()) || kept > MaxConversationLine)
            refuse(number, "longer than " + std::to_string(MaxConversationLine) + " bytes");
        total += length;
        if (total > MaxConversationBytes)
            refuse(number,
                   "the file is larger than " + std::to_string(MaxConversationBytes) + " bytes");
        std::string const text(line.data(), kept);
        if (IsBlank(text) || text.front() == '#')
            continue;
        Json object;
        try {
            object = ParseLine(text);
        } catch (RepeatedKey const& repeated) {
            refuse(number, "the field \"" + repeated.key + "\" is given twice");
        } catch (Json::parse_error const& problem) {
            // "... parse error at line 1, column 9: syntax error ...": keep what follows the place.
            std::string what = problem.what();
            auto const place = what.find("column ");
            refuse(number, "not JSON: " + (place == std::string::npos ? what : what.substr(place)));
        } catch (Json::exception const& problem) {
            // A number beyond what a double holds, say: "number overflow parsing '1e999999'".
            refuse(number, "not JSON: " + ProblemText(problem.what()));
        }
        if (!object.is_object())
            refuse(number, "not a JSON object");
        if (!headerSeen) {
            auto const version = object.find(HeaderKey);
            if (version == object.end() || object.size() != 1)
                refuse(number, "not a conversation file: it begins with " + ConversationHeader());
            if (*version != FormatVersion)
                refuse(number, "format version " + version->dump() +
                                   " is not known; this build reads version " +
                                   std::to_string(FormatVersion));
            headerSeen = true;
            continue;
        }
        conversation.entries.push_back(ReadEntry(object, name, number));
        if (in.eof())
            break;
    }
    if (in.bad())
        throw ConversationError(name + ": reading failed", 0);
    if (!headerSeen)
        throw ConversationError(
            name + ": empty: a conversation file begins with " + ConversationHeader(), 0);
    return conversation;
}

Conversation ParseConversation(std::string_view text, std::string const& name)
{
    // Read in place: a copy of the text into a string stream would hold the file twice.
    ViewBuffer buffer(text);
    std::istream in(&buffer);
    return ParseConversation(in, name);
}

Conversation ReadConversation(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ConversationError(path + ": cannot be opened", 0);
    return ParseConversation(in, path);
}

void WriteConversation(std::string const& path, Conversation const& conversation)
{
    std::string why;
    if (!ReplaceFile(path, ConversationText(conversation), why))
        throw std::runtime_error(path + ": not written: " + why);
}

std::map<std::string, std::string> LearnValues(Conversation const& conversation)
{
    std::map<std::string, std::string> values;
    for (auto const& entry : conversation.entries) {
        // Only framed requests whose reply begins with OK teach anything. Entries are taken in
        // order, so a later value for a key replaces an earlier one.
        if (entry.kind != ConversationEntry::Kind::Exchange || !entry.framed || !entry.answer ||
            entry.answer->rfind("OK", 0) != 0)
            continue;
        std::string_view const line = entry.sent;
        std::string_view const reply = *entry.answer;
        if (line.rfind("get:", 0) == 0) {
            // "OK", the rest of its first line, then one value per key, each ended by CR LF.
            std::size_t start = reply.find("\r\n");
            for (auto key : GetKeys(line)) {
                if (start == std::string_view::npos)
                    break;
                // Steps over the CR LF found before. For two keys and the reply
                // "OK\r\n5\r\n7\r\n", start goes from 2 to 4 and end is 5, giving "5"; then start
                // goes from 5 to 7 and end is 8, giving "7".
                start += 2;
                std::size_t const end = reply.find("\r\n", start);
                // A value without its closing CR LF may be cut short, so it and the keys after it
                // are left unlearned.
                if (end == std::string_view::npos)
                    break;
                values[std::string(key)] = std::string(reply.substr(start, end - start));
                start = end;
            }
        } else if (line == "set" || line.rfind("set:", 0) == 0) {
            // The values come from the request itself, as the OK reply shows they were accepted; a
            // line that SetPairs cannot split adds nothing.
            if (auto const pairs = SetPairs(line))
                for (auto const& [key, value] : *pairs)
                    values[key] = value;
        }
    }
    return values;
}

}  // namespace Orva::Ipc::Testing
