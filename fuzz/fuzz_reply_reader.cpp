// Fuzz target for reading replies: the first byte says how many keys are asked for (0 to 7), the
// rest is the reply. Classification, FindCrLf, ReadSingleValue and ReadValues are checked against
// a reading of the same bytes through std::string_view::find.
#include "IpcClient/protocol/WireFormat.h"

#include "FuzzCheck.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace Wire = Orva::Ipc::Wire;
constexpr auto npos = std::string_view::npos;
constexpr std::string_view CrLf = "\r\n";

bool StartsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// What an entry holds before the read. It contains a CR LF, which no value read from a reply can,
// so an entry that still equals it was left untouched.
std::string Unread(std::size_t index)
{
    return "unread\r\n" + std::to_string(index);
}

// The values of a value reply: the lines after the first one, each ended by CR LF, at most
// `limit` of them. Empty when the reply has no first line.
std::vector<std::string_view> ValueLines(std::string_view reply, std::size_t limit)
{
    std::vector<std::string_view> lines;
    std::size_t end = reply.find(CrLf);
    while (end != npos && lines.size() < limit) {
        std::size_t const start = end + CrLf.size();
        end = reply.find(CrLf, start);
        if (end != npos)
            lines.push_back(reply.substr(start, end - start));
    }
    return lines;
}

void CheckFindCrLf(std::string_view reply, std::uint8_t selector)
{
    std::size_t const starts[] = {0,
                                  selector,
                                  reply.size() / 2,
                                  reply.size() - 1 /* wraps at 0 */,
                                  reply.size(),
                                  reply.size() + 1,
                                  npos};
    for (std::size_t from : starts)
        ORVA_FUZZ_CHECK(Wire::FindCrLf(reply, from) == reply.find(CrLf, from));
}

void CheckReadSingleValue(std::string_view reply)
{
    using R = Wire::SingleValueResult;
    bool const ok = StartsWith(reply, Wire::ReplyOk);
    std::size_t const first = reply.find(CrLf);
    std::vector<std::string_view> const lines = ValueLines(reply, 1);

    std::string value = Unread(0);
    R const result = Wire::ReadSingleValue(reply, value);
    R const expected = !ok             ? R::NotOk
                       : first == npos ? R::NoDelimiter
                       : lines.empty() ? R::NoFinalDelimiter
                                       : R::Read;
    ORVA_FUZZ_CHECK(result == expected);
    if (result == R::Read) {
        ORVA_FUZZ_CHECK(value == lines.front());
        ORVA_FUZZ_CHECK(value.find(CrLf) == npos);
    } else {
        ORVA_FUZZ_CHECK(value == Unread(0));
    }
}

void CheckReadValues(std::string_view reply, std::size_t keyCount)
{
    using R = Wire::ValuesResult;
    Wire::ValueMap values;
    for (std::size_t i = 0; i < keyCount; ++i)
        values.emplace("Key" + std::to_string(i), Unread(i));
    Wire::ValueMap const before = values;

    std::size_t received = 0;
    R const result = Wire::ReadValues(reply, values, received);

    bool const ok = StartsWith(reply, Wire::ReplyOk);
    std::vector<std::string_view> const lines = ValueLines(reply, keyCount);
    R const expected = !ok                        ? R::NotOk
                       : reply.find(CrLf) == npos ? R::NoDelimiter
                       : keyCount == 0            ? R::EmptyMap
                       : lines.size() < keyCount  ? R::Short
                                                  : R::Read;
    ORVA_FUZZ_CHECK(result == expected);
    ORVA_FUZZ_CHECK(received == (ok && reply.find(CrLf) != npos ? lines.size() : 0));

    // Keys never change; every entry takes its line when all of them came, else none changes.
    ORVA_FUZZ_CHECK(values.size() == before.size());
    bool const read = result == R::Read;
    std::size_t index = 0;
    auto previous = before.begin();
    for (auto const& [key, value] : values) {
        ORVA_FUZZ_CHECK(key == previous->first);
        if (read) {
            ORVA_FUZZ_CHECK(value == lines[index]);
            ORVA_FUZZ_CHECK(value.find(CrLf) == npos);
        } else {
            ORVA_FUZZ_CHECK(value == previous->second);
        }
        ++previous;
        ++index;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::size_t const keyCount = data[0] % 8;
    std::string_view const reply(reinterpret_cast<char const*>(data) + 1, size - 1);

    ORVA_FUZZ_CHECK(Wire::IsSuccessReply(reply) ==
                    (StartsWith(reply, Wire::ReplyOk) || StartsWith(reply, Wire::ReplyUnhandled)));
    CheckFindCrLf(reply, data[0]);
    CheckReadSingleValue(reply);
    CheckReadValues(reply, keyCount);
    return 0;
}
