// Captures log records through the platform's log sink for the lifetime of the object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <HostCore.h>

namespace Orva::Ipc::TestSupport {

struct LogRecord
{
    QorLogLevel level;
    std::string message;
    std::string function;
    std::string file;
    int line = 0;
};

// Installs a sink that records every active record and sets the lowest active level (trace by
// default, so level-0 records are captured too). Restores the default sink and the previous level
// on destruction. One capture at a time.
class LogCapture
{
public:
    explicit LogCapture(QorLogLevel lowest = QorLogLevelTrace);
    ~LogCapture();

    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    std::vector<LogRecord> Records() const;
    std::vector<std::string> Messages() const;  // every record's message, in order
    std::vector<std::string> Messages(QorLogLevel level) const;
    bool Contains(std::string const& message) const;  // some record has exactly this message
    void Clear();

private:
    mutable std::mutex mutex;
    std::vector<LogRecord> records;
    QorLogLevel previousLevel;
};

}  // namespace Orva::Ipc::TestSupport
