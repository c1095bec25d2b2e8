#pragma once
// The performance-monitor library: its initializer and the process's counters.
//
// Thread safety: every operation may be called from any thread.

#include <cstdint>

namespace KovPerformanceMonitor {

class Initializer {
 public:
  Initializer();
  ~Initializer();
  Initializer(const Initializer&) = delete;
  Initializer& operator=(const Initializer&) = delete;
  static int LiveCount();
};

}  // namespace KovPerformanceMonitor

namespace QPerfMon {

class PerformanceMonitor {
 public:
  static constexpr int kCounterCount = 128;
  // Adds `value` to counter `counter` (0 to 127; others are ignored).
  virtual void IncrementCounter(int counter, int64_t value) = 0;
  virtual int64_t GetCounter(int counter) const = 0;
  virtual void ResetCounters() = 0;

 protected:
  virtual ~PerformanceMonitor() = default;
};

// The process's monitor; never null, lives until exit.
PerformanceMonitor* GetPerformanceMonitor();

}  // namespace QPerfMon
