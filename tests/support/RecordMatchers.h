// Assertions on captured log records that print every record when they fail.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "LogCapture.h"

namespace Orva::Ipc::TestSupport {

// Some record has exactly this level, message, function and file.
inline ::testing::AssertionResult HasRecord(LogCapture const& log, LogRecord const& expected)
{
    auto const records = log.Records();
    for (auto const& record : records)
        if (record.level == expected.level && record.message == expected.message &&
            record.function == expected.function && record.file == expected.file)
            return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    failure << "no record [" << expected.level << "] \"" << expected.message << "\" ("
            << expected.function << ", " << expected.file << ") among " << records.size() << ":";
    for (auto const& record : records)
        failure << "\n  [" << record.level << "] \"" << record.message << "\" (" << record.function
                << ", " << record.file << ")";
    return failure;
}

}  // namespace Orva::Ipc::TestSupport
