// Log capture for tests.
#include "LogCapture.h"

#include <algorithm>

namespace Orva::Ipc::TestSupport {

LogCapture::LogCapture(QorLogLevel lowest) : previousLevel(QorGetLogLevel())
{
    // The sink holds a pointer to this object, so the destructor has to replace it before the
    // members go.
    QorSetLogSink([this](QorLogLevel level, std::string_view message, std::string_view function,
                         std::string_view file, int line) {
        std::lock_guard lock(mutex);
        // The views are copied into strings, since their text need not outlive this call.
        records.push_back(
            {level, std::string(message), std::string(function), std::string(file), line});
    });
    // Set only once the sink is in place, so that records this newly lets through reach the
    // capture.
    QorSetLogLevel(lowest);
}

LogCapture::~LogCapture()
{
    QorSetLogSink({});
    QorSetLogLevel(previousLevel);
}

std::vector<LogRecord> LogCapture::Records() const
{
    std::lock_guard lock(mutex);
    // Copied under the lock, so a caller can walk the result while other threads go on logging.
    return records;
}

std::vector<std::string> LogCapture::Messages() const
{
    std::lock_guard lock(mutex);
    std::vector<std::string> messages;
    for (auto const& record : records)
        messages.push_back(record.message);
    return messages;
}

// Matches exactly this level; it is no threshold, unlike the constructor's argument.
std::vector<std::string> LogCapture::Messages(QorLogLevel level) const
{
    std::lock_guard lock(mutex);
    std::vector<std::string> messages;
    for (auto const& record : records)
        if (record.level == level)
            messages.push_back(record.message);
    return messages;
}

bool LogCapture::Contains(std::string const& message) const
{
    std::lock_guard lock(mutex);
    return std::any_of(records.begin(), records.end(),
                       [&](LogRecord const& record) { return record.message == message; });
}

// Sink and level stay as they are, so later records are still captured.
void LogCapture::Clear()
{
    std::lock_guard lock(mutex);
    records.clear();
}

}  // namespace Orva::Ipc::TestSupport
