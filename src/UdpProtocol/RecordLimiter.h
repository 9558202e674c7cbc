// Keeps the records of one kind of outside input (a datagram any local process may send) within a
// few a second, and counts the rest into one summary record, so that a flood cannot flood the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>

namespace Orva::Ipc {

// One kind's rate of records. Time runs in windows of Window, each begun by the first record
// after the one before it ended: its first PerWindow records are written as they come, the
// others only counted. The first record after a window that counted some writes, before itself,
// "N more like this in the last S s" (S from the first one counted); so does a timer on the
// caller's io_context at the window's end, should no record of the kind come by then, and
// FlushAll, which the client's Stop calls, since a stopped io_context runs no timer. No count is
// lost, and a steady flood costs at most PerWindow + 1 records a window.
//
// Meant only for what other processes cause (stray, cut or empty datagrams, a full event queue):
// a failure of the client's own requests is recorded every time. Thread-safe; the records are
// written with no lock of its own held, on the thread that admits them or on the timer's.
class RecordLimiter : public std::enable_shared_from_this<RecordLimiter>
{
public:
    using Clock = std::chrono::steady_clock;
    using Now = Clock::time_point (*)();
    // Writes the summary, given as "N more like this in the last S s"; the kind adds what it
    // counts. Called without a lock of the limiter's.
    using SummaryWriter = std::function<void(std::string const& summary)>;

    // The writer of most kinds: "<what>: <summary>." as the error record of `function` at `line`
    // in `module`, as the kind's own records are. One type for all of them, so that a kind adds
    // no writer code of its own.
    struct SummaryRecord
    {
        char const* module;
        char const* function;
        int line;
        char const* what;  // a literal
        int client = -1;   // a client's id, which the record then begins with as "[id] "
        void operator()(std::string const& summary) const;
    };

    static constexpr std::size_t PerWindow = 3;
    static constexpr std::chrono::milliseconds Window{1000};

    // A limiter that FlushAll reaches; `now` is its clock (a test's own, or the steady clock).
    static std::shared_ptr<RecordLimiter> Create(SummaryWriter write, Now now = &Clock::now);

    // Counts one record of the kind; true when the caller writes it. With `service`, the first
    // record a window does not write arms a timer there for the window's summary.
    bool Admit(boost::asio::io_context* service = nullptr);
    // Writes the summary of a window that has ended with records counted; with `evenIfOpen`
    // also that of the window in progress.
    void Flush(bool evenIfOpen = false);
    // Flush(true) on every limiter of the process.
    static void FlushAll();

    // Records admitted so far, written or counted; and those written (summaries not included).
    std::uint64_t Seen() const;
    std::uint64_t Written() const;

    // Use Create.
    RecordLimiter(SummaryWriter write, Now now);

private:
    // The summary due now, if any, taken out of the state under `mutex`; empty when none is.
    std::string TakeSummary(Clock::time_point now, bool evenIfOpen);
    void ArmTimer(boost::asio::io_context& service, Clock::time_point due);

    SummaryWriter write;
    Now now;
    mutable std::mutex mutex;  // a leaf: nothing is written while it is held
    Clock::time_point windowStart;
    bool windowOpen = false;
    std::size_t writtenInWindow = 0;
    std::uint64_t counted = 0;  // withheld since the last summary
    Clock::time_point countedSince;
    bool timerArmed = false;
    std::uint64_t seen = 0;
    std::uint64_t written = 0;
};

}  // namespace Orva::Ipc
