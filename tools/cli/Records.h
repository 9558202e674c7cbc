// The library's records as orva-ipc sees them: collected for each request so that a failure can
// say what happened, and shown on standard error with --verbose.
#pragma once

#include <string>
#include <vector>

#include <HostCore.h>

namespace Orva::Ipc::Cli {

struct Record
{
    QorLogLevel level;
    std::string message;
    std::string function;
    std::string file;
};

// Installs the sink that collects the records (and, with `verbose`, prints them escaped). The
// library's failure records are then always built, never written raw to standard error.
void CollectRecords(bool verbose);

// Forgets the records collected so far.
void ClearRecords();

// The records collected since the last ClearRecords, in the order written.
std::vector<Record> TakeRecords();

}  // namespace Orva::Ipc::Cli
