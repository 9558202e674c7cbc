// The ways the device's server can misbehave, as one list: orva-ipc-sim --matrix runs a command
// once per fault, and FaultMatrixFixture runs a GoogleTest test once per fault.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/Simulator.h"

namespace Orva::Ipc::Testing {

// One fault of the matrix, as the server applies it to every reply it picks.
enum class MatrixFault
{
    None,              // "none": the baseline, no fault
    NoReply,           // "drop": no reply at all
    LateReply,         // "late": the reply half a wait after the client's wait has ended
    Twice,             // "twice": the reply sent twice
    OtherPort,         // "other-port": the reply from another port than the one asked
    CutReply,          // "cut": the reply lengthened beyond the library's receive buffer
    ErrorReply,        // "error": "ERROR" in place of the reply
    EmptyReply,        // "empty": an empty datagram in place of the reply
    DelayedReply,      // "delay": the reply a tenth of the client's wait late, within it
    NothingListening,  // "no-server": no server at the address at all
    Restart,           // "restart": the server restarts once while a client is registered
};

// A fault, narrowed to the replies of one command word or not.
struct FaultCase
{
    MatrixFault fault = MatrixFault::None;  // the way the server misbehaves
    std::string onlyCommand;                // e.g. "register"; empty: every command word

    // "drop", "drop:register", "none".
    std::string Name() const;
    // The same fault on the same command words.
    bool operator==(FaultCase const& other) const
    {
        return fault == other.fault && onlyCommand == other.onlyCommand;
    }
};

// Every fault once, on every command word, the baseline first: the matrix's default rows.
std::vector<FaultCase> AllFaultCases();

// Reads "NAME" or "NAME:WORD" (as FaultCase::Name writes it). Nullopt, with `problem` saying why
// (the names, or the command words, it knows), for an unknown name or a word that is no command
// of the protocol; "none" and "no-server" take no word.
std::optional<FaultCase> ParseFaultCase(std::string_view text, std::string& problem);

// Whether a server listens in this case: false only for NothingListening.
bool ServerListens(FaultCase const& fault);

// The fault plan of `fault` for a client that waits `clientWait` for a reply: `base` (its seed,
// share and limit) with the fault's action and command word; none of base's actions is kept.
FaultPlan PlanFor(FaultCase const& fault, std::chrono::milliseconds clientWait,
                  FaultPlan const& base = {});

// The orva-ipc-sim options that apply `plan`, e.g. "--drop --fault-on register --seed 1"; what
// reproduces a row of the matrix alone, beside the options every row shares.
std::string SimulatorArguments(FaultPlan const& plan);

}  // namespace Orva::Ipc::Testing
