// Stand-in platform library: a replaceable log sink, a level filter and date-time formatting.
#include "HostCore.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>

namespace {

std::atomic<int> lowestActiveLevel{QorLogLevelError};

// The sink is swapped as a whole so that a record in flight keeps the sink it started with.
std::shared_ptr<QorLogSink const> installedSink;

void WriteToStandardError(QorLogLevel level, std::string_view message, std::string_view function,
                          std::string_view file, int line)
{
    // One fprintf per record keeps concurrent records on separate lines.
    std::fprintf(stderr, "[%d] %.*s (%.*s, %.*s:%d)\n", static_cast<int>(level),
                 static_cast<int>(message.size()), message.data(),
                 static_cast<int>(function.size()), function.data(), static_cast<int>(file.size()),
                 file.data(), line);
}

}  // namespace

bool QorLoggingStateIsActive(QorLogLevel level)
{
    return static_cast<int>(level) >= lowestActiveLevel.load(std::memory_order_relaxed);
}

void QorLog(QorLogLevel level, std::string_view message, std::string_view function,
            std::string_view file, int line)
{
    if (!QorLoggingStateIsActive(level))
        return;
    auto sink = std::atomic_load(&installedSink);
    if (sink)
        (*sink)(level, message, function, file, line);
    else
        WriteToStandardError(level, message, function, file, line);
}

void QorSetLogSink(QorLogSink sink)
{
    std::shared_ptr<QorLogSink const> next;
    if (sink)
        next = std::make_shared<QorLogSink const>(std::move(sink));
    std::atomic_store(&installedSink, std::move(next));
}

void QorSetLogLevel(QorLogLevel lowest)
{
    lowestActiveLevel.store(static_cast<int>(lowest), std::memory_order_relaxed);
}

QorLogLevel QorGetLogLevel()
{
    return static_cast<QorLogLevel>(lowestActiveLevel.load(std::memory_order_relaxed));
}

QORTIME::QORTIME(int year, int month, int day, int hour, int minute, int second,
                 std::uint8_t localTime)
    : year(static_cast<std::uint16_t>(year)), month(static_cast<std::uint8_t>(month)),
      day(static_cast<std::uint8_t>(day)), hour(static_cast<std::uint8_t>(hour)),
      minute(static_cast<std::uint8_t>(minute)), second(static_cast<std::uint8_t>(second)),
      localTime(localTime)
{
}

std::string QORTIME::Format(char const* pattern) const
{
    std::tm calendar{};
    calendar.tm_year = year - 1900;
    calendar.tm_mon = month - 1;
    calendar.tm_mday = day;
    calendar.tm_hour = hour;
    calendar.tm_min = minute;
    calendar.tm_sec = second;
    calendar.tm_wday = weekday;
    calendar.tm_isdst = -1;

    // strftime reports 0 both for "too small" and for an empty result; grow a few times, then stop.
    std::string text(64, '\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::size_t written = std::strftime(text.data(), text.size(), pattern, &calendar);
        if (written > 0 || pattern[0] == '\0') {
            text.resize(written);
            return text;
        }
        text.resize(text.size() * 4);
    }
    return {};
}
