// The checks orva-ipc makes of its arguments before anything is sent, each a CLI11 validator
// text: empty when the argument is fine, else the one-line reason for exit status 2.
#pragma once

#include <optional>
#include <string>

#include <HostCore.h>

namespace Orva::Ipc::Cli {

// The protocol has no escaping: ':' splits fields and CR LF ends a value in a reply, so the
// library refuses keys and values holding them and sends nothing. Caught here, that is a usage
// error, not a refusal.
// The message names the first such character.
std::string PlainText(std::string const& text);
// A key to read: plain text and not empty (an empty key would go out as the no-key form "get:").
std::string KeyCheck(std::string const& text);
// KEY=VALUE with a key of its own, plain text on both sides; a key ends at the first '='.
std::string KeyValueCheck(std::string const& text);
// A dotted IPv4 address, four decimal numbers 0..255 without leading zeros.
std::string Ipv4Check(std::string const& text);
// The same, or the empty text for "none" (sent as 0.0.0.0, see NoneAddress).
std::string Ipv4OrEmptyCheck(std::string const& text);
// What an address option sends for "none": the empty text and 0.0.0.0 both mean it, and go out in
// one form, the one the library sends for an empty default gateway.
std::string NoneAddress(std::string const& text);

// "YYYY-MM-DDTHH:MM:SS" (a blank allowed for the T) of a day that exists, with a trailing Z for
// UTC; without it the time is the device's local time.
std::optional<QORTIME> ParseDate(std::string const& text);
std::string DateCheck(std::string const& text);

}  // namespace Orva::Ipc::Cli
