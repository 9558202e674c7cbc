// The rate of records of outside input: a few a window, the rest counted into one summary, and no
// count lost whichever way the summary comes (the next record, the timer, FlushAll).
#include "UdpProtocol/RecordLimiter.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "LogCapture.h"

namespace {

using namespace std::chrono_literals;
using Orva::Ipc::RecordLimiter;
using Orva::Ipc::TestSupport::LogCapture;
using Clock = RecordLimiter::Clock;

// The test's clock; each test sets it before its limiter's first record.
Clock::time_point fakeNow;
Clock::time_point FakeNow()
{
    return fakeNow;
}

struct Summaries
{
    std::mutex mutex;
    std::vector<std::string> texts;

    RecordLimiter::SummaryWriter Writer()
    {
        return [this](std::string const& text) {
            std::lock_guard lock(mutex);
            texts.push_back(text);
        };
    }
    // The counts the summaries carry, added up; every summary must read as one.
    std::uint64_t Counted()
    {
        std::lock_guard lock(mutex);
        std::uint64_t total = 0;
        std::regex const form(R"(([0-9]+) more like this in the last [0-9]+\.[0-9] s)");
        for (auto const& text : texts) {
            std::smatch match;
            EXPECT_TRUE(std::regex_match(text, match, form)) << text;
            if (!match.empty())
                total += std::stoull(match[1]);
        }
        return total;
    }
    std::size_t Count()
    {
        std::lock_guard lock(mutex);
        return texts.size();
    }
};

// A flood of 5,000 over five seconds costs a few records a second, the first one among them, and
// the summaries count every one not written.
TEST(RecordLimiter, AFloodCostsAFewRecordsAWindowAndEveryOneIsCounted)
{
    fakeNow = Clock::time_point{} + 1h;
    Summaries summaries;
    auto const limiter = RecordLimiter::Create(summaries.Writer(), &FakeNow);
    std::uint64_t written = 0;
    for (int i = 0; i < 5000; ++i) {
        bool const write = limiter->Admit();
        if (i == 0) {
            EXPECT_TRUE(write) << "the first record is written as it comes";
        }
        written += write ? 1 : 0;
        fakeNow += 1ms;
    }
    limiter->Flush(true);
    EXPECT_EQ(limiter->Seen(), 5000u);
    EXPECT_EQ(limiter->Written(), written);
    EXPECT_LE(written, 5 * RecordLimiter::PerWindow);
    EXPECT_LE(summaries.Count(), 5u);
    EXPECT_EQ(written + summaries.Counted(), 5000u);
}

// Within one window the summary waits; it comes with the first record after the window, which is
// written itself, or with a flush; a flush finds nothing while nothing was counted.
TEST(RecordLimiter, TheSummaryComesWithTheNextWindowOrAFlushAndNamesItsSpan)
{
    fakeNow = Clock::time_point{} + 2h;
    Summaries summaries;
    auto const limiter = RecordLimiter::Create(summaries.Writer(), &FakeNow);
    for (std::size_t i = 0; i < RecordLimiter::PerWindow; ++i)
        EXPECT_TRUE(limiter->Admit());
    limiter->Flush(true);
    EXPECT_EQ(summaries.Count(), 0u) << "nothing counted, nothing to say";

    fakeNow += 100ms;
    EXPECT_FALSE(limiter->Admit());
    fakeNow += 200ms;
    EXPECT_FALSE(limiter->Admit());
    limiter->Flush(false);
    EXPECT_EQ(summaries.Count(), 0u) << "the window is still open";

    fakeNow += 3s;
    EXPECT_TRUE(limiter->Admit()) << "a new window writes again";
    ASSERT_EQ(summaries.Count(), 1u);
    EXPECT_EQ(summaries.texts[0], "2 more like this in the last 3.2 s");

    for (std::size_t i = 1; i < RecordLimiter::PerWindow; ++i)
        EXPECT_TRUE(limiter->Admit());
    EXPECT_FALSE(limiter->Admit());
    RecordLimiter::FlushAll();
    ASSERT_EQ(summaries.Count(), 2u);
    EXPECT_EQ(summaries.texts[1], "1 more like this in the last 0.0 s");
}

// Counted records with nothing after them: the timer on the caller's io_context tells them once
// the window has ended, on the real clock.
TEST(RecordLimiter, TheTimerTellsWhatWasCountedWhenNoRecordFollows)
{
    Summaries summaries;
    auto const limiter = RecordLimiter::Create(summaries.Writer());
    boost::asio::io_context service;
    for (std::size_t i = 0; i < RecordLimiter::PerWindow + 4; ++i)
        limiter->Admit(&service);
    auto const begin = Clock::now();
    // The timer is the only work: run returns once it has fired.
    service.run_for(RecordLimiter::Window + 3s);
    auto const elapsed = Clock::now() - begin;
    ASSERT_EQ(summaries.Count(), 1u);
    EXPECT_EQ(summaries.Counted(), 4u);
    EXPECT_LT(elapsed, RecordLimiter::Window + 2s);
}

// The writer most kinds share: the kind's text, then the summary, as an error record of the
// function, line and module it names; a client's id leads when it has one.
TEST(RecordLimiter, TheSharedWriterNamesItsKindAndAClientsIdWhenItHasOne)
{
    struct Case
    {
        RecordLimiter::SummaryRecord writer;
        char const* expected;
    };
    Case const cases[] = {
        {{"UdpProtocol", "Send", 12, "No fresh port"}, "No fresh port: 2 more like this."},
        {{"IpcClient", "ListenerReceiveCallback", 34, "Answers taken for no event", 7},
         "[7] Answers taken for no event: 2 more like this."},
    };
    for (auto const& [writer, expected] : cases) {
        LogCapture log(QorLogLevelError);
        writer("2 more like this");
        auto const records = log.Records();
        ASSERT_EQ(records.size(), 1u) << expected;
        EXPECT_EQ(records[0].level, QorLogLevelError);
        EXPECT_EQ(records[0].message, expected);
        EXPECT_EQ(records[0].function, writer.function);
        EXPECT_EQ(records[0].file, writer.module);
        EXPECT_EQ(records[0].line, writer.line);
    }
}

}  // namespace
