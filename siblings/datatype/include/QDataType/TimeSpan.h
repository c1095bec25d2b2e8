/*
 * Wraps a signed millisecond count so that durations add, subtract and compare as a type of their
 * own.
 */
#pragma once
// A duration in whole milliseconds (64-bit signed). A plain value type.

#include <compare>
#include <cstdint>

namespace QDataType {

class TimeSpan {
 public:
  constexpr TimeSpan() = default;
  // Explicit, so a bare integer cannot silently become a duration.
  constexpr explicit TimeSpan(int64_t totalMilliseconds) : mMs(totalMilliseconds) {}

  constexpr int64_t GetTotalMilliseconds() const { return mMs; }

  constexpr TimeSpan operator+(TimeSpan o) const { return TimeSpan(mMs + o.mMs); }
  constexpr TimeSpan operator-(TimeSpan o) const { return TimeSpan(mMs - o.mMs); }
  constexpr TimeSpan& operator+=(TimeSpan o) { mMs += o.mMs; return *this; }
  constexpr TimeSpan& operator-=(TimeSpan o) { mMs -= o.mMs; return *this; }
  // Defaulting this also supplies ==; -5 sorts before 0.
  constexpr auto operator<=>(const TimeSpan&) const = default;

 private:
  int64_t mMs = 0;
};

}  // namespace QDataType
