// `orva-ipc-sim --matrix [FAULTS] -- COMMAND [ARGS...]`: the command run once per fault of the
// kit's list (testing/FaultMatrix.h), each time against a fresh simulator on an address of its
// own, and one table of how it coped.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "testing/Simulator.h"

namespace Orva::Ipc::Sim {

// The matrix's part of the command line, as given.
struct MatrixArguments
{
    std::vector<std::string> faults;   // --matrix NAME[:WORD]...; empty: every fault
    bool given = false;                // --matrix was given
    unsigned timeoutMs = 60000;        // --matrix-timeout: the bound of each run
    unsigned waitMs = 15000;           // --matrix-wait: the command's reply wait
    std::string expectFile;            // --expect-matrix
    std::vector<std::string> command;  // after "--"
};

// Adds the matrix's options, in a group of their own, to `app`.
void AddMatrixOptions(CLI::App& app, MatrixArguments& arguments);

// Runs the matrix and returns the exit status: 2 for a usage error found before anything runs
// (an unknown fault, a word that is no command, a command that cannot be started, no command, an
// unreadable expectation), 1 when a run could not be made, was interrupted, or a row did not meet
// its expectation (each named on standard error), else 0. `simulator` holds the options every
// row shares (values, state file, emits, seed, share); the table goes to standard output (JSON
// Lines with `json`), the command's own output to standard error.
int RunMatrix(MatrixArguments const& arguments, Testing::SimulatorOptions const& simulator,
              bool json);

}  // namespace Orva::Ipc::Sim
