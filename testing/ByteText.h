// Bytes shown as text: escaped for a terminal, and without loss in JSON. The protocol carries any
// 8-bit bytes; JSON strings carry only UTF-8. Shared by the simulator's state file and transcript
// and by the command-line client.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace Orva::Ipc::Testing {

// Whether `text` is well-formed UTF-8: no stray continuation byte, no overlong form, no
// surrogate, nothing above U+10FFFF.
inline bool IsUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        auto const lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned lowest = 0;  // the smallest code point of this length, against overlong forms
        unsigned point = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if ((lead & 0xe0) == 0xc0) {
            length = 2;
            lowest = 0x80;
            point = lead & 0x1fu;
        } else if ((lead & 0xf0) == 0xe0) {
            length = 3;
            lowest = 0x800;
            point = lead & 0x0fu;
        } else if ((lead & 0xf8) == 0xf0) {
            length = 4;
            lowest = 0x10000;
            point = lead & 0x07u;
        } else {
            return false;
        }
        if (text.size() - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            auto const next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80)
                return false;
            point = (point << 6) | (next & 0x3fu);
        }
        if (point < lowest || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
            return false;
        i += length;
    }
    return true;
}

// Text that is UTF-8 becomes a JSON string as it stands; any other bytes become the object
// {"hex": "<two lower-case hex digits per byte>"}, so that nothing is replaced or lost.
inline nlohmann::json BytesToJson(std::string_view bytes)
{
    if (IsUtf8(bytes))
        return std::string(bytes);
    static char const digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 0x0f];
    }
    return nlohmann::json{{"hex", hex}};
}

// The bytes of a value written by BytesToJson; nullopt for anything else.
inline std::optional<std::string> BytesFromJson(nlohmann::json const& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (!value.is_object() || value.size() != 1 || !value.contains("hex") ||
        !value["hex"].is_string())
        return std::nullopt;
    auto const& hex = value["hex"].get_ref<std::string const&>();
    if (hex.size() % 2 != 0)
        return std::nullopt;
    auto const nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int const high = nibble(hex[i]);
        int const low = nibble(hex[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

// `bytes` for one line of a terminal: CR, LF and tab as \r \n \t, the backslash doubled, other
// control bytes and DEL as \xHH, and so are the bytes from 0x80 up unless the whole text is UTF-8.
inline std::string Escaped(std::string_view bytes)
{
    bool const utf8 = IsUtf8(bytes);
    std::string text;
    text.reserve(bytes.size());
    for (unsigned char c : bytes) {
        switch (c) {
        case '\r': text += "\\r"; break;
        case '\n': text += "\\n"; break;
        case '\t': text += "\\t"; break;
        case '\\': text += "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7f || (c >= 0x80 && !utf8)) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                text += hex;
            } else {
                text += static_cast<char>(c);
            }
        }
    }
    return text;
}

}  // namespace Orva::Ipc::Testing
