#pragma once
// A point in time, UTC, with millisecond resolution. A plain value type; the
// current time comes from the process clock (QDataType/Clock.h).

#include <compare>
#include <cstdint>
#include <string>

#include "QDataType/TimeSpan.h"

namespace QDataType {

class DateTime {
 public:
  // 1970-01-01 00:00:00.000 UTC.
  constexpr DateTime() = default;
  // An automation date: days since 1899-12-30 00:00 UTC, the fraction being
  // the time of day. Rounded to the nearest millisecond.
  explicit DateTime(double automationDate);
  static constexpr DateTime FromUnixMs(int64_t ms) { DateTime d; d.mMs = ms; return d; }
  // From calendar parts (UTC); month 1-12, day 1-31.
  static DateTime FromParts(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                            int millisecond = 0);

  static DateTime NowUTC();

  constexpr int64_t GetUnixMs() const { return mMs; }
  double GetAutomationDate() const;

  int GetYear() const;
  int GetMonth() const;
  int GetDay() const;
  int GetHour() const;
  int GetMinute() const;
  int GetSecond() const;
  int GetMillisecond() const;

  // "YYYY-MM-DD hh:mm:ss.mmm" (UTC).
  std::string ToString() const;

  constexpr DateTime operator+(TimeSpan s) const { return FromUnixMs(mMs + s.GetTotalMilliseconds()); }
  constexpr DateTime operator-(TimeSpan s) const { return FromUnixMs(mMs - s.GetTotalMilliseconds()); }
  constexpr TimeSpan operator-(const DateTime& o) const { return TimeSpan(mMs - o.mMs); }
  constexpr auto operator<=>(const DateTime&) const = default;

 private:
  struct Parts { int year, month, day, hour, minute, second, millisecond; };
  Parts Split() const;
  int64_t mMs = 0;
};

}  // namespace QDataType
