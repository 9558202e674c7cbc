// The argument checks of orva-ipc.
#include "Checks.h"

#include <cstdio>

#include <arpa/inet.h>

namespace Orva::Ipc::Cli {

std::string PlainText(std::string const& text)
{
    // The leftmost offender decides the message: for "a", CR, ":" the CR at index 1 is named, not
    // the colon behind it.
    auto const at = text.find_first_of(":\r\n");
    if (at == std::string::npos)
        return "";
    char const* const name = text[at] == ':' ? "':'" : text[at] == '\r' ? "CR" : "LF";
    return std::string("may not hold ") + name +
           ": the protocol has no escaping, the server would split the line there";
}

std::string KeyCheck(std::string const& text)
{
    if (text.empty())
        return "a key may not be empty";
    return PlainText(text);
}

std::string KeyValueCheck(std::string const& text)
{
    // An '=' at index 0 would leave the key empty, so it is refused like a missing one; a=b=c
    // passes, with b=c as the value.
    auto const equals = text.find('=');
    if (equals == std::string::npos || equals == 0)
        return "expected KEY=VALUE";
    return PlainText(text);
}

std::string Ipv4Check(std::string const& text)
{
    in_addr parsed{};
    return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1
               ? ""
               : "'" + text + "' is not an IPv4 address (four numbers 0..255, e.g. 192.168.1.50)";
}

std::string Ipv4OrEmptyCheck(std::string const& text)
{
    return text.empty() ? "" : Ipv4Check(text);
}

std::string NoneAddress(std::string const& text)
{
    return text.empty() ? "0.0.0.0" : text;
}

std::optional<QORTIME> ParseDate(std::string const& text)
{
    // The %n count does not add to sscanf's result, so 7 means that all seven fields were read and
    // `used` was set.
    int year, month, day, hour, minute, second, used = 0;
    char separator;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &year, &month, &day, &separator,
                    &hour, &minute, &second, &used) != 7)
        return std::nullopt;
    // For 2024-05-01T10:00:00Z `used` is 19 and the rest is "Z"; any other tail makes the date
    // invalid.
    std::string const rest = text.substr(static_cast<std::size_t>(used));
    if ((separator != 'T' && separator != ' ') || (!rest.empty() && rest != "Z"))
        return std::nullopt;
    // 2024 and 2000 are leap years, 1900 is not.
    bool const leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // January is index 0. The test below reaches days[month - 1] only after month proved to be
    // 1..12, so keep that order; 2023-02-29 fails because 29 > 28.
    int const days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Second 60 is the leap second that UTC inserts at the end of a minute.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days[month - 1] || hour < 0 ||
        hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60)
        return std::nullopt;
    // The last argument is 0 for UTC and 1 for the device's local time.
    return QORTIME(year, month, day, hour, minute, second, rest == "Z" ? 0 : 1);
}

std::string DateCheck(std::string const& text)
{
    return ParseDate(text) ? ""
                           : "expected a date that exists, as YYYY-MM-DDTHH:MM:SS, with Z for UTC";
}

}  // namespace Orva::Ipc::Cli
