/*
 * Checks the date-time, time-span and variant value types against fixed values. Dates are built
 * from parts or from an automation date and compared mostly through their text, which shows all
 * fields down to the millisecond. The one test that reads the current time installs a manual clock
 * first, so no result depends on when the tests run.
 */
#include <gtest/gtest.h>

#include "QDataType/Clock.h"
#include "QDataType/DateTime.h"
#include "QDataType/TimeSpan.h"
#include "QDataType/Variant.h"

namespace {
using QDataType::DateTime;
using QDataType::TimeSpan;

TEST(DateTimeTest, PartsOfAKnownTime) {
  const DateTime t = DateTime::FromParts(2026, 12, 18, 10, 4, 5, 7);
  EXPECT_EQ(t.GetYear(), 2026);
  EXPECT_EQ(t.GetMonth(), 12);
  EXPECT_EQ(t.GetDay(), 18);
  EXPECT_EQ(t.GetHour(), 10);
  EXPECT_EQ(t.GetMinute(), 4);
  EXPECT_EQ(t.GetSecond(), 5);
  EXPECT_EQ(t.GetMillisecond(), 7);
  EXPECT_EQ(t.ToString(), "2026-12-18 10:04:05.007");
}

TEST(DateTimeTest, AutomationDateRoundTrips) {
  EXPECT_EQ(DateTime(0.0).ToString(), "1899-12-30 00:00:00.000");
  // Automation dates count days from 1899-12-30, with the time of day as the fraction: 25569 days
  // lead to 1970-01-01, and .5 is noon.
  EXPECT_EQ(DateTime(25569.5).ToString(), "1970-01-01 12:00:00.000");
  const DateTime t = DateTime::FromParts(2001, 2, 3, 4, 5, 6, 789);
  // The date passes through a fraction of a day, so equality needs the way back to land on the
  // same millisecond, 789.
  EXPECT_EQ(DateTime(t.GetAutomationDate()), t);
}

TEST(DateTimeTest, SpansAndComparisons) {
  const DateTime a = DateTime::FromParts(2026, 1, 1);
  const DateTime b = a + TimeSpan(90'061'001);  // 1 day 1 h 1 min 1 s 1 ms
  EXPECT_EQ(b.ToString(), "2026-01-02 01:01:01.001");
  EXPECT_EQ((b - a).GetTotalMilliseconds(), 90'061'001);
  EXPECT_LT(a, b);
  EXPECT_GE(b, a);
  EXPECT_EQ(b - TimeSpan(90'061'001), a);
}

TEST(DateTimeTest, NowReadsTheInstalledClock) {
  QDataType::ScopedManualClock clock(DateTime::FromParts(2030, 5, 6, 7, 8, 9).GetUnixMs());
  EXPECT_EQ(DateTime::NowUTC().ToString(), "2030-05-06 07:08:09.000");
  // Time moves here only by hand: 60'000 ms take the minute from 8 to 9.
  clock->Advance(60'000);
  EXPECT_EQ(DateTime::NowUTC().GetMinute(), 9);
}

TEST(VariantTest, IntegerConversion) {
  struct Case { QDataType::Variant v; int32_t expected; };
  // Text converts by its leading number, after spaces and a sign, and stops at the first character
  // that does not fit: "23:59" gives 23. Text without such a number gives 0, as an empty variant
  // does.
  for (const Case& c : {Case{QDataType::Variant(), 0}, Case{QDataType::Variant(-7), -7},
                        Case{QDataType::Variant(u"123abc"), 123}, Case{QDataType::Variant(u"  -42"), -42},
                        Case{QDataType::Variant(u"23:59"), 23}, Case{QDataType::Variant(u""), 0},
                        Case{QDataType::Variant(u"{0000}"), 0}}) {
    EXPECT_EQ(c.v.ToInt(), c.expected);
  }
  QDataType::Variant v(u"text");
  EXPECT_TRUE(v.IsText());
  EXPECT_EQ(v.GetText(), u"text");
  // Assigning an integer replaces the text, and GetText then gives an empty string, not "5".
  v = 5;
  EXPECT_TRUE(v.IsInteger());
  EXPECT_TRUE(v.GetText().empty());
}

}  // namespace
