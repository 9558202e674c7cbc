// The record sink of orva-ipc.
#include "Records.h"

#include <iostream>
#include <mutex>

#include "ByteText.h"

namespace Orva::Ipc::Cli {

namespace {

// A failing command writes a handful of records; anything past this is a flood from elsewhere
// (events of another local process, say) and is not kept.
constexpr std::size_t MaxRecordsKept = 256;

std::mutex recordsMutex;
std::vector<Record> records;

}  // namespace

void CollectRecords(bool verbose)
{
    QorSetLogLevel(verbose ? QorLogLevelTrace : QorLogLevelError);
    QorSetLogSink([verbose](QorLogLevel level, std::string_view message, std::string_view function,
                            std::string_view file, int line) {
        // Runs on any thread of the library and must not throw.
        try {
            if (verbose) {
                std::string const text = "orva-ipc: record " + std::to_string(level) + " " +
                                         std::string(file) + ":" + std::to_string(line) + " " +
                                         std::string(function) + ": " + Testing::Escaped(message) +
                                         "\n";
                std::lock_guard lock(recordsMutex);
                std::cerr << text << std::flush;
            }
            if (level < QorLogLevelError)
                return;
            std::lock_guard lock(recordsMutex);
            if (records.size() < MaxRecordsKept)
                records.push_back(
                    Record{level, std::string(message), std::string(function), std::string(file)});
        } catch (...) {
            // A record that cannot be kept only makes the explanation of a failure poorer.
        }
    });
}

void ClearRecords()
{
    std::lock_guard lock(recordsMutex);
    records.clear();
}

std::vector<Record> TakeRecords()
{
    std::lock_guard lock(recordsMutex);
    return std::exchange(records, {});
}

}  // namespace Orva::Ipc::Cli
