// Text and JSON lines of `orva-ipc monitor`.
#include "MonitorOutput.h"

#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "ByteText.h"

namespace Orva::Ipc::Monitor {

namespace {

// Formats one decoder record as a single line, either text for people or a JSON object for
// programs. TextLine and JsonLine each read the record alone and keep no state, so records can be
// formatted in any order. Both go through TimeText, which gives local time of day for text and
// full UTC for JSON, and both leave the line break to the caller.
char const* Direction(Kind kind)
{
    switch (kind) {
    case Kind::Request:
    case Kind::Answer: return "<-";
    case Kind::Reply:
    case Kind::Event: return "->";
    case Kind::NoReply:
    case Kind::NoAnswer: return "--";
    }
    return "--";
}

// Microseconds since the epoch as "HH:MM:SS.uuuuuu" local time, or "YYYY-MM-DDTHH:MM:SS.uuuuuuZ".
std::string TimeText(std::int64_t timeUs, bool utc)
{
    std::int64_t seconds = timeUs / 1000000;
    std::int64_t micros = timeUs % 1000000;
    // Division rounds toward zero, so a time before the epoch leaves a negative remainder.
    // Borrowing a second keeps the fraction in 0 to 999999: -1 becomes second -1 and 999999
    // micros, which is 23:59:59.999999 in UTC.
    if (micros < 0) {
        micros += 1000000;
        --seconds;
    }
    // The programs' time_t is 64 bits on every target (cmake/InstallTool.cmake), so every stamp
    // the capture lets through (up to 9999) fits.
    auto const whole = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (utc)
        ::gmtime_r(&whole, &parts);
    else
        ::localtime_r(&whole, &parts);
    // The longer form takes 27 characters with a four-digit year, plus the terminating zero.
    char text[48];
    if (utc)
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ",
                      parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                      parts.tm_min, parts.tm_sec, static_cast<int>(micros));
    else
        std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06d", parts.tm_hour, parts.tm_min,
                      parts.tm_sec, static_cast<int>(micros));
    return text;
}

std::string Milliseconds(std::chrono::microseconds took)
{
    char text[32];
    // Three decimals keep every microsecond: 214 becomes "0.214".
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(took.count()) / 1000.0);
    return text;
}

}  // namespace

std::string TextLine(Record const& record)
{
    std::string line = (record.timeKnown ? TimeText(record.timeUs, false) : "??:??:??.??????") +
                       ' ' + Direction(record.kind) + ' ' + KindName(record.kind) + ' ' +
                       (record.clientId ? '[' + std::to_string(*record.clientId) + ']' : "[-]") +
                       ' ' + EndpointText(record.peer) + ' ' + Testing::Escaped(record.data);
    if (record.took)
        line += " (" + Milliseconds(*record.took) + " ms)";
    for (Flag const flag : record.flags) {
        line += " !";
        line += FlagName(flag);
        // The line shows only the client's side as the peer, so the unexpected sender has to be
        // added here.
        if (flag == Flag::OtherPort)
            line += " from " + EndpointText(record.from);
    }
    if (!record.note.empty())
        line += " (" + record.note + ")";
    return line;
}

std::string JsonLine(Record const& record)
{
    // The ordered type keeps the keys in the order they are set below, so moving a line changes
    // the output.
    nlohmann::ordered_json object;
    object["n"] = record.number;
    object["time"] = record.timeKnown ? nlohmann::ordered_json(TimeText(record.timeUs, true))
                                      : nlohmann::ordered_json(nullptr);
    object["kind"] = KindName(record.kind);
    object["client"] = record.clientId ? nlohmann::ordered_json(*record.clientId) : nullptr;
    object["peer"] = EndpointText(record.peer);
    object["from"] = EndpointText(record.from);
    object["to"] = EndpointText(record.to);
    object["command"] = record.command;
    object["data"] = Testing::BytesToJson(record.data);
    // Datagram numbers start at 1, so 0 means that nothing was answered and the key is left out.
    if (record.answers != 0)
        object["answers"] = record.answers;
    if (record.took)
        object["ms"] = static_cast<double>(record.took->count()) / 1000.0;
    // The array is there even without flags. The reference points into the object, whose members
    // may move when a key is added, so it must not be used once "note" is set.
    auto& flags = object["flags"] = nlohmann::ordered_json::array();
    for (Flag const flag : record.flags)
        flags.push_back(FlagName(flag));
    if (!record.note.empty())
        object["note"] = record.note;
    // Without an indent the object stays on one line, since line breaks inside strings are
    // escaped.
    return object.dump();
}

}  // namespace Orva::Ipc::Monitor
