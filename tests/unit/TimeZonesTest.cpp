// Tests of the time-zone catalogue: the shape of the table as a whole and the lookups by identifier.
#include "TimeZones.h"

#include "IpcClient/protocol/TimeZoneTable.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace {

using Orva::Ipc::GetTZfromID;
using Orva::Ipc::GetTZUIfromID;
using Orva::Ipc::TimeZoneAt;
using Orva::Ipc::TimeZoneCount;
using Orva::Ipc::TimeZoneEntry;

constexpr std::size_t NamedZoneCount = 405;
constexpr std::size_t FixedZoneCount = 25;

// A text the table hands out: non-empty, printable ASCII, and readable as a C string of the same
// length.
::testing::AssertionResult IsTableText(std::string_view text)
{
    if (text.empty() || text.data() == nullptr)
        return ::testing::AssertionFailure() << "empty text";
    for (char c : text) {
        if (c < 0x20 || c > 0x7e)
            return ::testing::AssertionFailure()
                   << "non-ASCII or control character in \"" << text << '"';
    }
    if (text.data()[text.size()] != '\0')
        return ::testing::AssertionFailure() << "no NUL right after \"" << text << '"';
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult IsNullView(std::string_view text)
{
    if (!text.empty() || text.data() != nullptr)
        return ::testing::AssertionFailure()
               << "expected an empty view with null data, got \"" << text << '"';
    return ::testing::AssertionSuccess();
}

// The signed offset in minutes from a label that opens with "(UTC+HH:MM) ", or nothing when the
// label does not open that way.
std::optional<int> LabelOffsetMinutes(std::string_view label)
{
    auto const digit = [&](std::size_t i) { return label[i] >= '0' && label[i] <= '9'; };
    if (label.size() < 12 || label.substr(0, 4) != "(UTC" || (label[4] != '+' && label[4] != '-') ||
        !digit(5) || !digit(6) || label[7] != ':' || !digit(8) || !digit(9) ||
        label.substr(10, 2) != ") ")
        return std::nullopt;
    int const hours = (label[5] - '0') * 10 + (label[6] - '0');
    int const minutes = (label[8] - '0') * 10 + (label[9] - '0');
    if (minutes >= 60)
        return std::nullopt;
    int const magnitude = hours * 60 + minutes;
    if (label[4] == '-' && magnitude == 0)
        return std::nullopt;  // zero is written with "+"
    return label[4] == '-' ? -magnitude : magnitude;
}

TEST(TimeZoneTable, EndsWithTerminatorAfter431Zones)
{
    ASSERT_EQ(TimeZoneCount, 431u);
    EXPECT_NE(TimeZoneAt(TimeZoneCount - 1).id, -1);
    for (std::size_t index : {TimeZoneCount, TimeZoneCount + 1}) {
        TimeZoneEntry const terminator = TimeZoneAt(index);
        EXPECT_EQ(terminator.id, -1);
        EXPECT_TRUE(IsNullView(terminator.zoneName));
        EXPECT_TRUE(IsNullView(terminator.uiLabel));
    }
}

TEST(TimeZoneTable, IdentifiersAreUniqueAndNamedZonesUseOneTo405)
{
    std::set<int> all;
    for (std::size_t i = 0; i <= TimeZoneCount; ++i) {
        int const id = TimeZoneAt(i).id;
        EXPECT_TRUE(all.insert(id).second) << "duplicate id " << id;
    }

    std::set<int> named;
    for (std::size_t i = 0; i < NamedZoneCount; ++i)
        named.insert(TimeZoneAt(i).id);
    ASSERT_EQ(named.size(), NamedZoneCount);
    EXPECT_EQ(*named.begin(), 1);
    EXPECT_EQ(*named.rbegin(), 405);
}

TEST(TimeZoneTable, TextsAreAsciiAndNulTerminated)
{
    for (std::size_t i = 0; i < TimeZoneCount; ++i) {
        TimeZoneEntry const entry = TimeZoneAt(i);
        EXPECT_TRUE(IsTableText(entry.zoneName)) << "entry " << i + 1;
        EXPECT_TRUE(IsTableText(entry.uiLabel)) << "entry " << i + 1;
        // A label is split into offset, name and comment at blanks, so a name must not hold one.
        EXPECT_EQ(entry.zoneName.find(' '), std::string_view::npos) << entry.zoneName;
    }
}

// Named labels read "(UTC+HH:MM) " zone name " " comment; the rows run from UTC-11:00 to UTC+14:00
// and, within one offset, by ascending zone name (San_Luis before San_Juan is the one exception).
TEST(TimeZoneTable, NamedZoneLabelsAreWellFormedAndOrderedByOffset)
{
    std::optional<int> previousOffset;
    std::string_view previousName;
    for (std::size_t i = 0; i < NamedZoneCount; ++i) {
        TimeZoneEntry const entry = TimeZoneAt(i);
        SCOPED_TRACE(fmt::format("entry {}: {}", i + 1, entry.uiLabel));
        std::optional<int> const offset = LabelOffsetMinutes(entry.uiLabel);
        ASSERT_TRUE(offset.has_value());
        std::string const nameWithBlanks = fmt::format(" {} ", entry.zoneName);
        EXPECT_EQ(entry.uiLabel.substr(11, nameWithBlanks.size()), nameWithBlanks);

        if (previousOffset) {
            EXPECT_LE(*previousOffset, *offset);
            bool const exception = previousName == "America/Argentina/San_Luis" &&
                                   entry.zoneName == "America/Argentina/San_Juan";
            if (*previousOffset == *offset && !exception) {
                EXPECT_LT(previousName, entry.zoneName);
            }
        }
        previousOffset = offset;
        previousName = entry.zoneName;
    }
    EXPECT_EQ(LabelOffsetMinutes(TimeZoneAt(0).uiLabel), -11 * 60);
    EXPECT_EQ(LabelOffsetMinutes(TimeZoneAt(NamedZoneCount - 1).uiLabel), 14 * 60);
}

// Etc/GMT+12 ... Etc/GMT-12 with ids 500..524: the name's sign is the reverse of the label's.
TEST(TimeZoneTable, FixedOffsetZonesFollowTheNamedOnes)
{
    for (std::size_t k = 0; k < FixedZoneCount; ++k) {
        TimeZoneEntry const entry = TimeZoneAt(NamedZoneCount + k);
        int const hours = static_cast<int>(k) - 12;
        std::string const name = hours == 0 ? std::string("Etc/GMT")
                                            : fmt::format("Etc/GMT{:+d}", -hours);
        std::string const label =
            fmt::format("(UTC{}{:02d}:00) Generic Time Zone w/o Daylight Saving Time",
                        hours < 0 ? '-' : '+', std::abs(hours));
        EXPECT_EQ(entry.zoneName, name) << "entry " << NamedZoneCount + k + 1;
        EXPECT_EQ(entry.uiLabel, label) << "entry " << NamedZoneCount + k + 1;
        EXPECT_EQ(entry.id, 512 + hours) << "entry " << NamedZoneCount + k + 1;
    }
}

TEST(TimeZoneTable, UtcIsTheLastZone)
{
    TimeZoneEntry const utc = TimeZoneAt(TimeZoneCount - 1);
    EXPECT_EQ(utc.zoneName, "UTC");
    EXPECT_EQ(utc.uiLabel, "(UTC+00:00) Coordinated Universal Time");
    EXPECT_EQ(utc.id, 0);
}

// The lookups hand out the table's own views, not copies, for every zone it holds.
TEST(TimeZoneLookup, ReturnsTheTableEntryOfEveryZone)
{
    for (std::size_t i = 0; i < TimeZoneCount; ++i) {
        TimeZoneEntry const entry = TimeZoneAt(i);
        EXPECT_EQ(GetTZfromID(entry.id).data(), entry.zoneName.data()) << "id " << entry.id;
        EXPECT_EQ(GetTZfromID(entry.id).size(), entry.zoneName.size()) << "id " << entry.id;
        EXPECT_EQ(GetTZUIfromID(entry.id).data(), entry.uiLabel.data()) << "id " << entry.id;
        EXPECT_EQ(GetTZUIfromID(entry.id).size(), entry.uiLabel.size()) << "id " << entry.id;
    }
}

TEST(TimeZoneLookup, FindsKnownZones)
{
    struct Case
    {
        int id;
        std::string_view zoneName;
        std::string_view uiLabel;
    };
    // Trailing blanks are part of the labels whose comment is empty; the blanks in the Belem label
    // stand for letters outside ASCII.
    static constexpr Case cases[] = {
        {0, "UTC", "(UTC+00:00) Coordinated Universal Time"},
        {133, "Europe/Berlin", "(UTC+01:00) Europe/Berlin "},
        {512, "Etc/GMT", "(UTC+00:00) Generic Time Zone w/o Daylight Saving Time"},
        {500, "Etc/GMT+12", "(UTC-12:00) Generic Time Zone w/o Daylight Saving Time"},
        {524, "Etc/GMT-12", "(UTC+12:00) Generic Time Zone w/o Daylight Saving Time"},
        {360, "Pacific/Midway", "(UTC-11:00) Pacific/Midway Midway Islands"},
        {276, "Pacific/Niue", "(UTC-11:00) Pacific/Niue "},
        {283, "Pacific/Marquesas", "(UTC-09:30) Pacific/Marquesas Marquesas Islands"},
        {83, "America/St_Johns",
         "(UTC-03:30) America/St_Johns Newfoundland Time, including Southeastern Labrador"},
        {63, "America/Belem", "(UTC-03:00) America/Belem Amap , Eastern Par "},
        {274, "Asia/Kathmandu", "(UTC+05:45) Asia/Kathmandu "},
        {45, "Australia/Eucla", "(UTC+08:45) Australia/Eucla Western Australia - Eucla area"},
        {278, "Pacific/Chatham", "(UTC+12:45) Pacific/Chatham Chatham Islands"},
        {206, "Pacific/Kiritimati", "(UTC+14:00) Pacific/Kiritimati Line Islands"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(fmt::format("id {}", c.id));
        EXPECT_EQ(GetTZfromID(c.id), c.zoneName);
        EXPECT_EQ(GetTZUIfromID(c.id), c.uiLabel);
        EXPECT_TRUE(IsTableText(GetTZfromID(c.id)));
        EXPECT_TRUE(IsTableText(GetTZUIfromID(c.id)));
    }
    EXPECT_EQ(GetTZUIfromID(133).size(), 26u);
}

// Unused identifiers, including the terminator's own -1, give the terminator's null views.
TEST(TimeZoneLookup, UnknownIdentifierGivesNullView)
{
    for (int id : {406, 499, 525, 1000, -1, -512, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(fmt::format("id {}", id));
        EXPECT_TRUE(IsNullView(GetTZfromID(id)));
        EXPECT_TRUE(IsNullView(GetTZUIfromID(id)));
    }
}

}  // namespace
