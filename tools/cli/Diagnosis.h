// What became of a request that failed, told from the records the library wrote for it: not sent,
// no answer within the wait, refused by the server, or a reply that could not be read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "Cli.h"
#include "Records.h"

namespace Orva::Ipc::Cli {

struct Verdict
{
    enum class Kind
    {
        NotSent,    // detail: why
        NoAnswer,   // detail: what else arrived, if anything
        OnlyEmpty,  // the server is there but sent only empty datagrams, which answer nothing
        NoServer,   // the system said at once that nothing listens at the server's address
        Refused,    // detail: the server's reply, as it came
        Malformed,  // detail: what is wrong with the reply
        Unread,     // the reply counted as success but its values could not be read whole
    };
    Kind kind = Kind::Unread;
    std::string detail;
};

Verdict Explain(std::vector<Record> const& records);

// The one line a failed command prints for `what` (e.g. "get Hostname"), without "orva-ipc: ".
// It names the server of `options` and their reply wait.
std::string FailureText(std::string const& what, Verdict const& verdict, Options const& options);

// How many values a value reply held, when the library recorded that it held fewer than asked for.
std::optional<std::size_t> ValuesReceived(std::vector<Record> const& records);

}  // namespace Orva::Ipc::Cli

namespace Orva::Ipc::Cli {

// The line for a value reply from `server` that held `received` values for `keys` (in the order
// asked): which keys got none.
std::string ShortReplyText(std::string const& what, std::string const& server,
                           std::vector<std::string> const& keys, std::size_t received);

}  // namespace Orva::Ipc::Cli
