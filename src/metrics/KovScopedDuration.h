#pragma once
// KovScopedDuration: counts one event and adds the microseconds from its
// construction to its destruction, on every path out of the scope.

#include <chrono>

#include "metrics/KovMetricCounter.h"

class KovScopedDuration {
 public:
  KovScopedDuration(KovMetricCounter& events, KovMetricCounter& micros)
      : mEvents(events), mMicros(micros), mStart(std::chrono::steady_clock::now()) {}
  ~KovScopedDuration() {
    const auto elapsed = std::chrono::steady_clock::now() - mStart;
    mEvents.Add();
    mMicros.Add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
  }
  KovScopedDuration(const KovScopedDuration&) = delete;
  KovScopedDuration& operator=(const KovScopedDuration&) = delete;

 private:
  KovMetricCounter& mEvents;
  KovMetricCounter& mMicros;
  const std::chrono::steady_clock::time_point mStart;
};
