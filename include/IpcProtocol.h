// The numbers of the IPC protocol that users feel: where the server listens, where a client's
// events arrive, how long a request waits, the prefix every request carries and which replies
// report success.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "OrvaIpcExport.h"

namespace Orva::Ipc::Protocol {

// The loopback address where the server takes requests.
inline constexpr std::string_view ServerAddress = "127.0.0.1";
// The port where the server takes requests; its replies come from it too.
inline constexpr std::uint16_t ServerPort = 1901;

// A client's events arrive on port EventPortBase + client id, reduced to 16 bits.
inline constexpr int EventPortBase = 1900;

// The event port of client `clientId`: 1900 + clientId in unsigned 16-bit arithmetic, so the
// largest identifiers wrap instead of overflowing.
constexpr std::uint16_t EventPort(int clientId)
{
    return static_cast<std::uint16_t>(static_cast<unsigned>(clientId) +
                                      static_cast<unsigned>(EventPortBase));
}

// How long a request waits for its reply unless the application chose another wait.
inline constexpr std::chrono::milliseconds DefaultReplyWait{15000};

// The protocol's version, as every request's prefix carries it.
inline constexpr std::string_view Version = "1.0";
// Every request line is sent behind this prefix: "orva:ipc:", Version and ":".
inline constexpr std::string_view RequestPrefix = "orva:ipc:1.0:";
// Every event begins with this prefix, followed by the protocol version and ":".
inline constexpr std::string_view EventPrefix = "orva:ipc:";

// Whether a reply reports success: it begins with "OK" or "UNHANDLED" (case-sensitive), whatever
// follows; any other reply, the empty one included, is a refusal.
constexpr bool IsSuccessReply(std::string_view reply)
{
    constexpr std::string_view ok = "OK";
    constexpr std::string_view unhandled = "UNHANDLED";
    return reply.substr(0, ok.size()) == ok || reply.substr(0, unhandled.size()) == unhandled;
}

}  // namespace Orva::Ipc::Protocol
