// Reads the library's records of one failed request. They are the library's documented texts; the
// quoted reply in them is the server's, byte for byte.
#include "Diagnosis.h"

#include <cctype>
#include <string_view>

#include <IpcProtocol.h>

#include "ByteText.h"

namespace Orva::Ipc::Cli {

namespace {

using Testing::Escaped;

bool StartsWith(std::string_view text, std::string_view start)
{
    // A text shorter than `start` is no error: substr gives what there is, and the comparison
    // fails.
    return text.substr(0, start.size()) == start;
}

bool EndsWith(std::string_view text, std::string_view end)
{
    // The size test has to come first. Without it a text shorter than `end` would make the
    // subtraction wrap round, and substr would throw.
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The engine's records begin with "[<client id>]"; the rest is the text proper.
std::string_view Text(Record const& record)
{
    // The view returned points into the record's own message, so it is good only while that record
    // lives unchanged.
    std::string_view message = record.message;
    // "[7] Send refused: x" becomes " Send refused: x". The space after the bracket stays, which
    // is why the texts Explain looks for in these records begin with one. A message without a
    // closing bracket is kept whole.
    if (record.file == "IpcClient" && StartsWith(message, "[")) {
        auto const close = message.find(']');
        if (close != std::string_view::npos)
            message.remove_prefix(close + 1);
    }
    return message;
}

}  // namespace

// Goes through the records in the order written and returns at the first engine record that
// settles the matter. What the transport recorded is only remembered on the way, because a later
// engine record may say more. It counts when the engine reports a plain failed send, or when the
// records run out.
Verdict Explain(std::vector<Record> const& records)
{
    using Kind = Verdict::Kind;
    std::string strayReply;
    // A later transport record replaces an earlier one, so the last report is the one used.
    std::optional<Verdict> transport;  // what the sender itself reported
    for (auto const& record : records) {
        std::string_view const text = Text(record);
        if (record.file == "UdpProtocol") {
            // A Send record that starts with "Could not move" matches no branch here and so leaves
            // both `transport` and `strayReply` as they were.
            if (record.function == "Send" && !StartsWith(text, "Could not move"))
                transport = Verdict{Kind::NotSent, std::string(text)};
            else if (StartsWith(text, "Discarded reply of "))
                transport =
                    Verdict{Kind::Malformed,
                            std::string(text.substr(std::string_view("Discarded ").size()))};
            else if (StartsWith(text, "Discarded reply from unexpected source "))
                strayReply = std::string(text.substr(std::string_view("Discarded ").size()));
            continue;
        }
        if (record.file != "IpcClient")
            continue;
        if (record.function == "Send") {
            constexpr std::string_view Refused = " Send refused: ";
            constexpr std::string_view NotSuccessful = " Send not successful (Command = '";
            constexpr std::string_view ResultMark = "', Send Result = ";
            constexpr std::string_view ErrorMark = "', Error = ";
            if (StartsWith(text, " Nothing listens on "))
                return Verdict{Kind::NoServer, {}};
            // Asking whether the server runs would mislead: it sent something.
            if (StartsWith(text, " No reply from ") &&
                text.find(": what came from it answered nothing") != std::string_view::npos)
                return Verdict{Kind::OnlyEmpty, {}};
            // " Send refused: too long (Command = 'x')" gives "too long". Without " (Command" the
            // count stays far larger than the text, and substr takes all that is left.
            if (StartsWith(text, Refused))
                return Verdict{Kind::NotSent,
                               std::string(text.substr(Refused.size(),
                                                       text.find(" (Command") - Refused.size()))};
            // The ending is tested here because the length below takes its two characters off:
            // "..., Send Result = NAK)." gives "NAK".
            if (StartsWith(text, NotSuccessful) && EndsWith(text, ").")) {
                // The command is the request as framed; the reply follows the first mark after it.
                auto const mark = text.find(ResultMark, NotSuccessful.size());
                // Without the mark there is no reply to quote, and the record goes on to the tests
                // below.
                if (mark != std::string_view::npos) {
                    auto const start = mark + ResultMark.size();
                    return Verdict{Kind::Refused,
                                   std::string(text.substr(start, text.size() - 2 - start))};
                }
            }
            // Searched from the end, so that the same words inside the quoted command are not
            // taken for the mark. This stands before the "Send failed" test: a failed send that
            // names an error was not sent, while one without an error may only lack its answer.
            if (auto const mark = text.rfind(ErrorMark);
                mark != std::string_view::npos && EndsWith(text, ").")) {
                auto const start = mark + ErrorMark.size();
                return Verdict{Kind::NotSent,
                               std::string(text.substr(start, text.size() - 2 - start))};
            }
            // The transport's own report is the more exact one and wins, but only if its record
            // came before this one. Otherwise the request went unanswered, and a reply dropped for
            // its source is passed on as the detail.
            if (StartsWith(text, " Send failed (Command = '")) {
                if (transport)
                    return *transport;
                return Verdict{Kind::NoAnswer, strayReply};
            }
            continue;
        }
        // The reply counted as success for the request channel, but a reading operation could
        // not take a value from it.
        constexpr std::string_view Result = " Send result: ";
        constexpr std::string_view Invalid = " Invalid send result: ";
        if (StartsWith(text, Result))
            return Verdict{Kind::Refused, std::string(text.substr(Result.size()))};
        if (StartsWith(text, Invalid)) {
            std::string_view reply = text.substr(Invalid.size());
            std::string why = "no CR LF after it";
            // Neither note is an ending of the other, so their order does not matter and at most
            // one is cut off. With neither there, `why` keeps its first text.
            for (std::string_view end :
                 {"(final delimiter 'CRLF' not found)", "(delimiter 'CRLF' not found)"}) {
                if (EndsWith(reply, end)) {
                    reply.remove_suffix(end.size());
                    why = end == "(delimiter 'CRLF' not found)" ? "no CR LF at all"
                                                                : "no CR LF after the value";
                    break;
                }
            }
            // Escaped here because FailureText adds the detail of a Malformed verdict as it
            // stands, unlike the details of the other kinds.
            return Verdict{Kind::Malformed, Escaped(reply) + " (" + why + ")"};
        }
    }
    // No engine record settled it, so what the transport reported is the best there is. With no
    // report either, as for an empty list, the verdict is Unread.
    if (transport)
        return *transport;
    return Verdict{Kind::Unread, {}};
}

// Each kind returns its own line except Unread, which leaves the switch for the text at the end.
// There is no default branch, so a new kind without a case would get that text too.
std::string FailureText(std::string const& what, Verdict const& verdict, Options const& options)
{
    using Kind = Verdict::Kind;
    int const timeoutMs = options.timeoutMs;
    auto ServerText = [&options] { return options.ServerText(); };
    switch (verdict.kind) {
    case Kind::NotSent: return what + ": not sent: " + Escaped(verdict.detail);
    // The detail, if there is one, begins with "reply from unexpected source", since Explain cut
    // off "Discarded "; hence the words "dropped a " before it.
    case Kind::NoAnswer:
        return what + ": no reply from " + ServerText() + " within " + std::to_string(timeoutMs) +
               " ms (is the server running?)" +
               (verdict.detail.empty() ? "" : "; dropped a " + Escaped(verdict.detail));
    case Kind::OnlyEmpty:
        return what + ": no reply from " + ServerText() + " within " + std::to_string(timeoutMs) +
               " ms: the server sent only an empty datagram, which answers nothing";
    case Kind::NoServer:
        return what + ": nothing listens on " + ServerText() +
               " (is the server running? --wait-for-server waits for one)";
    case Kind::Refused:
        return what + ": refused by the server at " + ServerText() + ": " + Escaped(verdict.detail);
    case Kind::Malformed:
        return what + ": malformed reply from " + ServerText() + ": " + verdict.detail;
    case Kind::Unread: break;
    }
    return what + ": malformed reply from " + ServerText() +
           ": it does not hold a value for each key (--verbose shows the library's records)";
}

std::optional<std::size_t> ValuesReceived(std::vector<Record> const& records)
{
    // The reading operations record a short reply with the number of values asked for and the
    // number that came, in that order.
    for (auto const& record : records) {
        if (record.file != "IpcClient" || record.function != "GetValues")
            continue;
        // Text takes off the "[<client id>]" in front, whose digits would otherwise count as a
        // first number.
        std::string_view const text = Text(record);
        std::vector<std::size_t> numbers;
        // The body moves `i` itself, past one other character or a whole run of digits, so the
        // loop header has no step.
        for (std::size_t i = 0; i < text.size();) {
            // The cast matters for bytes above 127: isdigit is undefined for a negative char.
            if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
                ++i;
                continue;
            }
            std::size_t number = 0;
            while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
                number = number * 10 + static_cast<std::size_t>(text[i++] - '0');
            numbers.push_back(number);
        }
        // Exactly two numbers, the second the smaller: 3 and 1 give 1. Equal numbers, or a record
        // with more or fewer of them, are passed over and the search goes on.
        if (numbers.size() == 2 && numbers[1] < numbers[0])
            return numbers[1];
    }
    return std::nullopt;
}

}  // namespace Orva::Ipc::Cli

namespace Orva::Ipc::Cli {

// Values are matched to keys by position: the first `received` keys count as answered and the rest
// as missing. Keys A, B, C with 1 received give "held 1 of 3 values; no value for B, C".
std::string ShortReplyText(std::string const& what, std::string const& server,
                           std::vector<std::string> const& keys, std::size_t received)
{
    std::string missing;
    // If `received` is not below the number of keys, the loop does not run and the list stays
    // empty.
    for (std::size_t i = received; i < keys.size(); ++i)
        missing += (missing.empty() ? "" : ", ") + Escaped(keys[i]);
    return what + ": the reply from " + server + " held " + std::to_string(received) + " of " +
           std::to_string(keys.size()) + " values; no value for " + missing;
}

}  // namespace Orva::Ipc::Cli
