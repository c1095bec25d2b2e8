/*
 * Converts between a millisecond count since 1970 and automation dates, calendar parts or text.
 * The count is the only stored state; Split derives the calendar fields from it, and both the
 * getters and ToString go through Split.
 */
#include "QDataType/DateTime.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "QDataType/Clock.h"

namespace QDataType {
namespace {
constexpr int64_t kMsPerDay = 86'400'000;
// Days from 1899-12-30 to 1970-01-01.
constexpr int64_t kAutomationEpochOffsetDays = 25'569;

// Built-in division truncates towards zero, so 1 is subtracted when there is a remainder and the
// signs differ: -1 over 86,400,000 gives -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

// For example, 25569.5 leaves half a day, or 43,200,000 ms, which is noon on 1970-01-01.
DateTime::DateTime(double automationDate)
    : mMs(std::llround((automationDate - static_cast<double>(kAutomationEpochOffsetDays)) *
                       static_cast<double>(kMsPerDay))) {}

DateTime DateTime::FromParts(int year, int month, int day, int hour, int minute, int second, int millisecond) {
  using namespace std::chrono;
  // A day past the end of a valid month rolls over, so 31 April becomes 1 May.
  const sys_days d = year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                    std::chrono::day{static_cast<unsigned>(day)}};
  const int64_t days = d.time_since_epoch().count();
  // The LL factors make the sum 64-bit. Time parts are not range-checked: hour 25 lands at 01:00
  // the next day.
  return FromUnixMs(days * kMsPerDay + ((hour * 60LL + minute) * 60LL + second) * 1000LL + millisecond);
}

DateTime DateTime::NowUTC() { return FromUnixMs(GetClock().NowMs()); }

double DateTime::GetAutomationDate() const {
  return static_cast<double>(mMs) / static_cast<double>(kMsPerDay) + static_cast<double>(kAutomationEpochOffsetDays);
}

DateTime::Parts DateTime::Split() const {
  using namespace std::chrono;
  const int64_t days = FloorDiv(mMs, kMsPerDay);
  // Because the day was floored, rest stays within 0 to 86,399,999 even before 1970: -1 ms splits
  // into 1969-12-31 23:59:59.999.
  int64_t rest = mMs - days * kMsPerDay;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  Parts p{};
  p.year = static_cast<int>(ymd.year());
  p.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  p.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  p.millisecond = static_cast<int>(rest % 1000);
  rest /= 1000;
  p.second = static_cast<int>(rest % 60);
  rest /= 60;
  p.minute = static_cast<int>(rest % 60);
  p.hour = static_cast<int>(rest / 60);
  return p;
}

int DateTime::GetYear() const { return Split().year; }
int DateTime::GetMonth() const { return Split().month; }
int DateTime::GetDay() const { return Split().day; }
int DateTime::GetHour() const { return Split().hour; }
int DateTime::GetMinute() const { return Split().minute; }
int DateTime::GetSecond() const { return Split().second; }
int DateTime::GetMillisecond() const { return Split().millisecond; }

std::string DateTime::ToString() const {
  const Parts p = Split();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.year, p.month, p.day, p.hour, p.minute,
                p.second, p.millisecond);
  return buf;
}

}  // namespace QDataType
