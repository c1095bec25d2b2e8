#pragma once
// KovStepClock: the clock a PU's workers time their steps with. A step is
// timed on every run while metrics are recorded, so the two reads around it
// are on the hot path: on x86-64 with an invariant time-stamp counter (one
// that runs at a constant rate in every power state, on every core) a read
// is one rdtsc, a third of what a steady_clock read costs here; elsewhere it
// is steady_clock. Ticks become microseconds with the rate Calibrate
// measured against steady_clock.
//
// Thread safety: Calibrate may be called from any thread, any number of
// times (the first call measures, the others wait for it and return). Now
// and MicrosBetween from any thread that Calibrate's return happens before
// (a PU calibrates when it is made, before it starts its workers); both
// readings of one interval must come after it.

#include <atomic>
#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

class KovStepClock {
 public:
  KovStepClock() = delete;

  // Measures the counter's rate (about 200 us of spinning, the first time).
  static void Calibrate();

  static uint64_t Now() {
#if defined(__x86_64__)
    if (sUseCounter.load(std::memory_order_relaxed)) return __rdtsc();
#endif
    return SteadyNanos();
  }
  // Microseconds from `start` to `end` (two Now readings), 0 if end is not
  // after start.
  static uint64_t MicrosBetween(uint64_t start, uint64_t end) {
    if (end <= start) return 0;
    return static_cast<uint64_t>(static_cast<double>(end - start) * sMicrosPerTick.load(std::memory_order_relaxed));
  }

 private:
  static uint64_t SteadyNanos();

  static std::atomic<bool> sUseCounter;
  static std::atomic<double> sMicrosPerTick;
};
