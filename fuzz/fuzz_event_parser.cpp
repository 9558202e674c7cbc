// Fuzz target for the event parse: any bytes give a record without throwing, and the record
// agrees with the bytes it came from.
#include "IpcEvent.h"

#include "IpcClient/protocol/WireFormat.h"

#include "FuzzCheck.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

using Orva::Ipc::IpcEventData;
constexpr auto npos = std::string_view::npos;

// Leading decimal digits of `text`, or 0 when there are none or their value exceeds `limit`.
// Written as a plain digit loop so that it checks the parser's own conversion instead of
// repeating it.
std::uint32_t LeadingNumber(std::string_view text, std::uint32_t limit)
{
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > limit)
            return 0;
    }
    return static_cast<std::uint32_t>(value);
}

// A dot-less version is one number up to 65535; otherwise major and minor, each up to 255, are
// read on either side of the first dot. A part out of range counts as 0.
std::uint16_t ExpectedVersion(std::string_view text)
{
    std::size_t const dot = text.find('.');
    if (dot == npos)
        return static_cast<std::uint16_t>(LeadingNumber(text, 0xFFFF));
    return static_cast<std::uint16_t>(LeadingNumber(text.substr(0, dot), 0xFF) * 256 +
                                      LeadingNumber(text.substr(dot + 1), 0xFF));
}

void CheckRecord(std::string_view datagram, QORSOCKADDR const& source, IpcEventData const& event)
{
    ORVA_FUZZ_CHECK(std::memcmp(&event.source, &source, sizeof source) == 0);
    ORVA_FUZZ_CHECK(!event.handled && !event.userFlag);

    std::string_view const prefix = Orva::Ipc::Wire::EventPrefix;
    bool const framed = datagram.size() > prefix.size() &&
                        datagram.substr(0, prefix.size()) == prefix;
    std::size_t const versionEnd = framed ? datagram.find(':', prefix.size()) : npos;
    ORVA_FUZZ_CHECK(event.valid == (versionEnd != npos));
    if (!event.valid) {
        ORVA_FUZZ_CHECK(event.version == 0 && event.name.empty() && event.args.empty());
        return;
    }
    ORVA_FUZZ_CHECK(event.version ==
                    ExpectedVersion(datagram.substr(prefix.size(), versionEnd - prefix.size())));

    // The name runs from the colon after the version to the next colon or the end.
    std::size_t cursor = versionEnd + 1;
    ORVA_FUZZ_CHECK(datagram.compare(cursor, event.name.size(), event.name) == 0);
    cursor += event.name.size();
    ORVA_FUZZ_CHECK(cursor == datagram.size() || datagram[cursor] == ':');

    // Each argument follows the previous field's colon, in order. A plain argument holds no colon
    // and ends at one or at the end; only the last may instead be an at sign and the whole rest.
    for (std::size_t i = 0; i < event.args.size(); ++i) {
        std::string const& arg = event.args[i];
        ORVA_FUZZ_CHECK(cursor < datagram.size() && datagram[cursor] == ':');
        ++cursor;
        std::size_t const end = cursor + arg.size();
        bool const plain = datagram.compare(cursor, arg.size(), arg) == 0 &&
                           (end == datagram.size() || datagram[end] == ':');
        if (plain) {
            ORVA_FUZZ_CHECK(arg.find(':') == npos);
            cursor = end;
        } else {
            ORVA_FUZZ_CHECK(i + 1 == event.args.size());
            ORVA_FUZZ_CHECK(cursor < datagram.size() && datagram[cursor] == '@');
            ORVA_FUZZ_CHECK(datagram.substr(cursor + 1) == arg);
            cursor = datagram.size();
        }
    }
    // Nothing is dropped but a single closing colon.
    ORVA_FUZZ_CHECK(cursor == datagram.size() ||
                    (cursor + 1 == datagram.size() && datagram[cursor] == ':'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const datagram(reinterpret_cast<char const*>(data), size);
    QORSOCKADDR source;
    source.family = 2;
    source.port = 0x6d07;
    source.address = 0x7f000001;

    std::optional<IpcEventData> event;
    try {
        event.emplace(datagram, source);
    } catch (...) {
        ORVA_FUZZ_CHECK(!"the parse threw");
    }
    CheckRecord(datagram, source, *event);
    return 0;
}
