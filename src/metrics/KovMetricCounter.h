#pragma once
// KovMetricCounter: one monotonic event count, raised with a relaxed atomic
// add on the path where the event happens and read by snapshots. No lock,
// no ordering with anything else: a reader sees the count as of some moment.
// Counting can be switched off process-wide (KovMetricsSnapshot::SetCounting),
// only to measure what it costs.
//
// Thread safety: Add and Read from any thread.

#include <atomic>
#include <cstdint>

namespace QKovJobExec::detail {
// Read with a relaxed load before each add.
inline std::atomic<bool> gMetricsCounting{true};
}  // namespace QKovJobExec::detail

class KovMetricCounter {
 public:
  void Add(uint64_t n = 1) {
    if (QKovJobExec::detail::gMetricsCounting.load(std::memory_order_relaxed))
      mValue.fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t Read() const { return mValue.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> mValue{0};
};

// A count that goes up and down (jobs parked now).
class KovMetricGauge {
 public:
  void Add(int64_t n) { mValue.fetch_add(n, std::memory_order_relaxed); }
  int64_t Read() const { return mValue.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> mValue{0};
};
