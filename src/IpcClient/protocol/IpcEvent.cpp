// Parsing of event datagrams from the IPC server into IpcEventData.
#include "IpcEvent.h"

#include "IpcClient/protocol/ParseEvent.h"
#include "IpcClient/protocol/WireFormat.h"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace Orva::Ipc {

namespace {

// The value of the decimal digits at the start of `text`, or 0 when there are none, when they do
// not fit 32 bits, or when the value exceeds `limit`. A bad version never rejects the event, so
// every failure collapses to 0 instead of being reported.
std::uint32_t LeadingNumber(std::string_view text, std::uint32_t limit)
{
    if (text.empty())
        return 0;
    // from_chars accepts no sign and no blank before the digits, and stops at the first non-digit.
    std::uint32_t value = 0;
    auto const parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (parsed.ec != std::errc{} || value > limit)
        return 0;
    return value;
}

std::uint16_t ParseVersion(std::string_view text)
{
    std::size_t const dot = text.find('.');
    if (dot == std::string_view::npos)
        return static_cast<std::uint16_t>(LeadingNumber(text, 0xFFFF));
    std::uint32_t const major = LeadingNumber(text.substr(0, dot), 0xFF);
    std::uint32_t const minor = LeadingNumber(text.substr(dot + 1), 0xFF);
    return static_cast<std::uint16_t>(major * 256 + minor);
}

// Calls `take` with each argument of the text after the name, in order.
template <typename Take>
void SplitArguments(std::string_view rest, Take&& take)
{
    // A colon right after the name, or at the very end, introduces no argument.
    if (rest.empty())
        return;
    // An argument that starts with an at sign swallows the rest of the datagram, colons included,
    // so that free text can travel as the last argument.
    if (rest.front() == '@') {
        take(rest.substr(1));
        return;
    }
    for (;;) {
        std::size_t const colon = rest.find(':');
        if (colon == std::string_view::npos) {
            take(rest);
            return;
        }
        take(rest.substr(0, colon));
        rest.remove_prefix(colon + 1);
        if (rest.empty())
            return;
        // A single byte left has nothing after it to protect, so a lone at sign stays itself.
        if (rest.size() >= 2 && rest.front() == '@') {
            take(rest.substr(1));
            return;
        }
    }
}

}  // namespace

IpcEventData::IpcEventData(std::string_view datagram, QORSOCKADDR source) : source(source)
{
    ParseEvent(*this, datagram, source);
}

void ParseEvent(IpcEventData& event, std::string_view datagram, QORSOCKADDR source)
{
    event.valid = false;
    event.userFlag = false;
    event.handled = false;
    event.source = source;
    event.version = 0;
    event.name.clear();
    std::string_view rest;
    std::size_t colon = std::string_view::npos;
    if (datagram.size() > Wire::EventPrefix.size() &&
        datagram.compare(0, Wire::EventPrefix.size(), Wire::EventPrefix) == 0) {
        rest = datagram.substr(Wire::EventPrefix.size());
        colon = rest.find(':');
    }
    if (colon == std::string_view::npos) {
        event.args.clear();
        return;
    }
    event.version = ParseVersion(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);

    event.valid = true;
    colon = rest.find(':');
    event.name.assign(rest.substr(0, colon));
    if (colon == std::string_view::npos) {
        event.args.clear();
        return;
    }
    rest.remove_prefix(colon + 1);

    // Walked twice: once to count, so that a fresh vector is sized by one allocation, then to
    // copy into the strings the record already holds, whose storage an earlier event may have
    // left.
    std::size_t count = 0;
    SplitArguments(rest, [&count](std::string_view) { ++count; });
    event.args.resize(count);
    std::size_t index = 0;
    SplitArguments(rest, [&](std::string_view argument) { event.args[index++].assign(argument); });
}

}  // namespace Orva::Ipc
