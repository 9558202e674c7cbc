// The matrix's list of faults, their names and the fault plan each one stands for.
#include "testing/FaultMatrix.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "RequestHandler.h"
#include "UdpProtocol.h"

namespace Orva::Ipc::Testing {

namespace {

// Ties a fault to the word that stands for it in text. Naming, listing and parsing all go through
// the one table of these, so a new fault needs a row there as well as its case in PlanFor.
struct FaultEntry
{
    MatrixFault fault;
    std::string_view name;
};

// The matrix's order: the baseline, the reply faults, then the server's own.
constexpr std::array<FaultEntry, 11> Faults = {{
    {MatrixFault::None, "none"},
    {MatrixFault::NoReply, "drop"},
    {MatrixFault::LateReply, "late"},
    {MatrixFault::Twice, "twice"},
    {MatrixFault::OtherPort, "other-port"},
    {MatrixFault::CutReply, "cut"},
    {MatrixFault::ErrorReply, "error"},
    {MatrixFault::EmptyReply, "empty"},
    {MatrixFault::DelayedReply, "delay"},
    {MatrixFault::NothingListening, "no-server"},
    {MatrixFault::Restart, "restart"},
}};

template <typename List>
std::string Joined(List const& list)
{
    std::string text;
    for (auto const& item : list) {
        text += text.empty() ? "" : ", ";
        text += item;
    }
    return text;
}

// Makes bytes printable between single quotes: the quote and the backslash are escaped along with
// everything outside printable ASCII, so a'b becomes a\x27b.
std::string Escape(std::string_view bytes)
{
    std::string text;
    // Unsigned, so that a byte from 0x80 up is not sign-extended into more than two hex digits;
    // the buffer holds exactly four characters and the terminator.
    for (unsigned char byte : bytes) {
        if (byte >= 0x20 && byte < 0x7f && byte != '\\' && byte != '\'') {
            text += static_cast<char>(byte);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            text += hex;
        }
    }
    return text;
}

}  // namespace

// Gives the form ParseFaultCase reads back, such as "late" or "late:get"; "?" is left for a value
// without a row in the table.
std::string FaultCase::Name() const
{
    for (auto const& entry : Faults)
        if (entry.fault == fault)
            return std::string(entry.name) + (onlyCommand.empty() ? "" : ":" + onlyCommand);
    return "?";
}

std::vector<FaultCase> AllFaultCases()
{
    std::vector<FaultCase> cases;
    cases.reserve(Faults.size());
    for (auto const& entry : Faults)
        cases.push_back({entry.fault, {}});
    return cases;
}

// Splits at the first colon, so any later one belongs to the command word. `problem` is written
// only when the result is empty.
std::optional<FaultCase> ParseFaultCase(std::string_view text, std::string& problem)
{
    auto const colon = text.find(':');
    std::string_view const name = text.substr(0, colon);
    std::string_view const word = colon == std::string_view::npos ? "" : text.substr(colon + 1);
    FaultCase fault;
    bool known = false;
    for (auto const& entry : Faults)
        if (entry.name == name) {
            fault.fault = entry.fault;
            known = true;
        }
    if (!known) {
        std::vector<std::string_view> names;
        names.reserve(Faults.size());
        for (auto const& entry : Faults)
            names.push_back(entry.name);
        problem = "unknown fault '" + std::string(name) + "' (the faults: " + Joined(names) + ")";
        return std::nullopt;
    }
    // Has to come before the word is checked: a bare name is valid and leaves the command open,
    // while "late:" is refused for its empty word.
    if (colon == std::string_view::npos)
        return fault;
    if (fault.fault == MatrixFault::None || fault.fault == MatrixFault::NothingListening) {
        problem = "fault '" + std::string(name) + "' applies to no command word";
        return std::nullopt;
    }
    if (auto const why = FaultCommandProblem(word); !why.empty() || word.empty()) {
        problem = "'" + std::string(text) +
                  "': " + (word.empty() ? std::string("no command word after ':'") : why);
        return std::nullopt;
    }
    fault.onlyCommand = word;
    return fault;
}

// PlanFor gives "none" and "no-server" the same plan, so this is what tells the two apart.
bool ServerListens(FaultCase const& fault)
{
    return fault.fault != MatrixFault::NothingListening;
}

// Takes only the seed, share, limit and command word from `base`; faults set there are not carried
// over. The case's own command word wins over the one in `base`.
FaultPlan PlanFor(FaultCase const& fault, std::chrono::milliseconds clientWait,
                  FaultPlan const& base)
{
    FaultPlan plan;
    plan.seed = base.seed;
    plan.share = base.share;
    plan.limit = base.limit;
    plan.onlyCommand = fault.onlyCommand.empty() ? base.onlyCommand : fault.onlyCommand;
    // Bounded as the simulator bounds every held reply.
    auto const held = [](std::chrono::milliseconds wait) {
        // At least 1 ms, because a zero `late` counts as no delay: a tenth of a 5 ms wait would
        // round down to 0.
        return std::clamp(wait, std::chrono::milliseconds(1), SimulatorMaxHold);
    };
    // With a client wait of 1000 ms, "late" holds the reply for 1500 ms, past the wait, and
    // "delay" for 100 ms, well within it.
    switch (fault.fault) {
    case MatrixFault::None:
    case MatrixFault::NothingListening: plan.onlyCommand.clear(); break;
    case MatrixFault::NoReply: plan.drop = true; break;
    case MatrixFault::LateReply: plan.late = held(clientWait + clientWait / 2); break;
    case MatrixFault::Twice: plan.twice = true; break;
    case MatrixFault::OtherPort: plan.otherPort = true; break;
    case MatrixFault::CutReply: plan.replyLength = UdpSocket::ReceiveBufferSize + 1; break;
    case MatrixFault::ErrorReply: plan.replyBytes = "ERROR"; break;
    case MatrixFault::EmptyReply: plan.replyBytes = ""; break;
    case MatrixFault::DelayedReply: plan.late = held(clientWait / 10); break;
    case MatrixFault::Restart: plan.restart = true; break;
    }
    return plan;
}

std::string SimulatorArguments(FaultPlan const& plan)
{
    std::string text;
    auto const add = [&text](std::string const& option) {
        text += text.empty() ? "" : " ";
        text += option;
    };
    if (plan.drop)
        add("--drop");
    if (plan.late.count() > 0)
        add("--late " + std::to_string(plan.late.count()));
    if (plan.twice)
        add("--twice");
    if (plan.otherPort)
        add("--other-port");
    if (plan.replyLength > 0)
        add("--reply-length " + std::to_string(plan.replyLength));
    // Asks whether a reply is set, not how long it is, so that an empty one still gets its option.
    if (plan.replyBytes)
        add("--reply-bytes '" + Escape(*plan.replyBytes) + "'");
    if (plan.restart)
        add("--restart");
    // What follows only narrows or repeats a fault, so a plan without one ends here. A restart is
    // asked about separately from Active().
    if (!plan.Active() && !plan.restart)
        return text;
    if (!plan.onlyCommand.empty())
        add("--fault-on " + plan.onlyCommand);
    if (plan.share < 1.0) {
        char share[32];
        std::snprintf(share, sizeof share, "%g", plan.share);
        add(std::string("--fault-share ") + share);
    }
    if (plan.limit > 0)
        add("--faults " + std::to_string(plan.limit));
    // Written even when share and limit are left out: a plan with `late` 1500, share 1, no limit,
    // no command word and seed 7 gives "--late 1500 --seed 7".
    add("--seed " + std::to_string(plan.seed));
    return text;
}

}  // namespace Orva::Ipc::Testing
