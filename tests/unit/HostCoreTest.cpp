// The platform stand-in: level filter, replaceable sink, date-time formatting.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <HostCore.h>

#include "LogCapture.h"

namespace {

using Orva::Ipc::TestSupport::LogCapture;

// Reads the process-wide level without setting it first, so this holds only while no earlier test
// has left another level behind.
TEST(QorLogging, DefaultsToFailuresOnly)
{
    EXPECT_EQ(QorGetLogLevel(), QorLogLevelError);
    EXPECT_FALSE(QorLoggingStateIsActive(QorLogLevelTrace));
    EXPECT_TRUE(QorLoggingStateIsActive(QorLogLevelError));
    EXPECT_TRUE(QorLoggingStateIsActive(QorLogLevelFatal));
}

TEST(QorLogging, SinkReceivesActiveRecordsOnly)
{
    LogCapture capture(QorLogLevelInfo);
    QorLog(QorLogLevelTrace, "dropped", "Fn", "File", 1);
    QorLog(QorLogLevelError, "kept", "Start", "IpcClient", 2);

    auto records = capture.Records();
    // An assertion rather than an expectation: the lines below index the first record, which must
    // not happen on an empty vector.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, QorLogLevelError);
    EXPECT_EQ(records[0].message, "kept");
    EXPECT_EQ(records[0].function, "Start");
    EXPECT_EQ(records[0].file, "IpcClient");
}

TEST(QorLogging, EmptySinkRestoresDefault)
{
    {
        // The block ends the capture before the second record is logged; that record must then
        // reach stderr through the default sink, with a newline at its end.
        LogCapture capture;
        QorLog(QorLogLevelError, "captured", "Fn", "File", 1);
        EXPECT_TRUE(capture.Contains("captured"));
    }
    testing::internal::CaptureStderr();
    QorLog(QorLogLevelError, "to stderr", "Fn", "File", 7);
    std::string const written = testing::internal::GetCapturedStderr();
    EXPECT_NE(written.find("to stderr"), std::string::npos);
    EXPECT_EQ(written.back(), '\n');
}

TEST(QorLogging, SinkCanBeReplacedWhileOtherThreadsLog)
{
    // Every sink counts into the same total, so a record lost or sent to the default sink during
    // a swap shows as a shortfall.
    std::atomic<int> delivered{0};
    // Runs on four threads at once, hence the atomic counter. It refers to a local variable, so it
    // must be uninstalled before the test returns.
    auto counting = [&](QorLogLevel, std::string_view, std::string_view, std::string_view, int) {
        ++delivered;
    };
    // In place before the first logger starts, or early records would go to the default sink and
    // be missing from the total.
    QorSetLogSink(counting);

    constexpr int loggers = 4;
    constexpr int recordsEach = 5000;
    std::vector<std::thread> threads;
    for (int i = 0; i < loggers; ++i)
        threads.emplace_back([] {
            for (int n = 0; n < recordsEach; ++n)
                QorLog(QorLogLevelError, "x", "Fn", "File", 1);
        });
    // Swaps while the loggers run. Each swap installs another copy that counts into the same
    // variable, so the total must still come to 4 * 5000 = 20000.
    for (int i = 0; i < 200; ++i)
        QorSetLogSink(counting);
    for (auto& thread : threads)
        thread.join();
    // Only after the joins: removing the sink earlier would send the remaining records to stderr
    // and leave the count short.
    QorSetLogSink({});
    EXPECT_EQ(delivered.load(), loggers * recordsEach);
}

TEST(QorTime, FormatsStrftimePatterns)
{
    QORTIME const time(2024, 3, 5, 7, 8, 9, 0);
    EXPECT_EQ(time.Format("%Y-%m-%dT%H+%M+%S"), "2024-03-05T07+08+09");
    EXPECT_EQ(time.Format(""), "");
    // Past the end of a 32-bit time_t (armhf on Debian 12): formatting never goes through one.
    EXPECT_EQ(QORTIME(2040, 12, 31, 23, 59, 59, 0).Format("%Y-%m-%dT%H+%M+%S"),
              "2040-12-31T23+59+59");

    // Pins the object's layout: the last constructor argument, 1 here, must be found at byte 12. A
    // member added or widened ahead of it would move it. Copying the bytes out is the well-defined
    // way to look at them.
    unsigned char bytes[sizeof(QORTIME)];
    QORTIME const local(2024, 3, 5, 7, 8, 9, 1);
    std::memcpy(bytes, &local, sizeof bytes);
    EXPECT_EQ(bytes[12], 1);
}

}  // namespace
