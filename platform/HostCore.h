// Stand-in for the device's platform library: logging, a date-time value and a socket address.
// A device build links the real platform library in its place; keep these signatures stable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#if defined(__GNUC__)
#define HOSTCORE_API __attribute__((visibility("default")))
#else
#define HOSTCORE_API
#endif

// Severity of a log record; a higher value is more severe.
enum QorLogLevel : int
{
    QorLogLevelTrace = 0,  // what is about to be sent
    QorLogLevelDebug = 1,
    QorLogLevelInfo = 2,
    QorLogLevelError = 3,  // failures
    QorLogLevelFatal = 4,
};

// True when a record of `level` would be written. Callers ask first and build the text only then.
// Thread-safe, lock-free.
HOSTCORE_API bool QorLoggingStateIsActive(QorLogLevel level);

// Writes one record through the installed sink when `level` is active. Thread-safe; the sink runs
// on the calling thread without any lock of this library.
HOSTCORE_API void QorLog(QorLogLevel level, std::string_view message, std::string_view function,
                         std::string_view file, int line);

// Receives every active record. It may be called from any thread at once, including the threads
// of the libraries that log through it: an IPC client calls it on the application's threads, on
// its I/O thread and on its listener's worker, at times while that client's request lock is held.
// A sink must not throw, must not block for long (on a client's I/O thread it holds up every reply
// and event of that client), and must not stop or destroy a client. It may forward records through
// a client's operations; a request that could not get its reply from there (on that client's I/O
// thread, or from a record written while the same thread's request is in progress) returns false
// at once without a record, and so does the forward of a record that a forward caused.
using QorLogSink = std::function<void(QorLogLevel level, std::string_view message,
                                      std::string_view function, std::string_view file, int line)>;

// Replaces the sink; an empty sink restores the default, which writes one line per record to
// standard error. Safe while other threads log: a record goes either to the old or the new sink.
HOSTCORE_API void QorSetLogSink(QorLogSink sink);

// Sets the lowest active level (default QorLogLevelError: failures only). Thread-safe.
HOSTCORE_API void QorSetLogLevel(QorLogLevel lowest);
HOSTCORE_API QorLogLevel QorGetLogLevel();  // the lowest active level

// A calendar date and time of 14 bytes, passed by value. The byte at offset 12 flags local time:
// 0 means the value is UTC.
struct HOSTCORE_API QORTIME
{
    std::uint16_t year = 1970;      // four digits
    std::uint8_t month = 1;         // 1..12
    std::uint8_t day = 1;           // 1..31
    std::uint8_t hour = 0;          // 0..23
    std::uint8_t minute = 0;        // 0..59
    std::uint8_t second = 0;        // 0..60
    std::uint8_t weekday = 0;       // 0 = Sunday; not used by Format
    std::uint16_t millisecond = 0;  // 0..999; not used by Format
    std::uint16_t reserved = 0;     // zero
    std::uint8_t localTime = 0;     // 0: the value is UTC; otherwise local time
    std::uint8_t reserved2 = 0;     // zero

    QORTIME() = default;
    // The given date and time; the fields are stored as given, not checked.
    QORTIME(int year, int month, int day, int hour, int minute, int second, std::uint8_t localTime);

    // Expands the strftime conversions of `pattern` for this date and time.
    std::string Format(char const* pattern) const;
};

static_assert(sizeof(QORTIME) == 14, "QORTIME must stay 14 bytes");
static_assert(std::is_trivially_copyable_v<QORTIME>, "QORTIME is copied as bytes");
static_assert(offsetof(QORTIME, localTime) == 12, "the local-time flag sits at offset 12");

// An IPv4 socket address of 16 bytes: family, port in network byte order, address in host byte
// order, 8 zero bytes.
struct QORSOCKADDR
{
    std::uint16_t family = 0;   // AF_INET
    std::uint16_t port = 0;     // network byte order, as in a sockaddr_in
    std::uint32_t address = 0;  // host byte order
    std::uint8_t zero[8] = {};  // padding, zero
};

static_assert(sizeof(QORSOCKADDR) == 16, "QORSOCKADDR must stay 16 bytes");
static_assert(std::is_trivially_copyable_v<QORSOCKADDR>, "QORSOCKADDR is copied as bytes");
