/*
 * Decides once per process whether steps are timed with the time-stamp counter or steady_clock,
 * and measures the counter's rate. Wherever Calibrate returns early, readings stay in nanoseconds
 * and the default factor converts them.
 */
#include "KovStepClock.h"

#include <chrono>
#include <mutex>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

std::atomic<bool> KovStepClock::sUseCounter{false};
std::atomic<double> KovStepClock::sMicrosPerTick{1e-3};  // steady_clock nanoseconds

namespace {

bool HasInvariantCounter() {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // The first query returns the highest extended leaf, which must reach 0x80000007 before that
  // leaf can be read.
  if (__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x80000007u) return false;
  if (__get_cpuid(0x80000007u, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (edx & (1u << 8)) != 0;  // invariant TSC
#else
  return false;
#endif
}

}  // namespace

uint64_t KovStepClock::SteadyNanos() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void KovStepClock::Calibrate() {
  static std::once_flag once;
  std::call_once(once, [] {
#if defined(__x86_64__)
    if (!HasInvariantCounter()) return;
    const uint64_t steadyStart = SteadyNanos();
    const uint64_t ticksStart = __rdtsc();
    uint64_t steadyEnd = steadyStart;
    while (steadyEnd - steadyStart < 200'000) steadyEnd = SteadyNanos();
    const uint64_t ticksEnd = __rdtsc();
    if (ticksEnd <= ticksStart) return;
    // For example, 200,000 ns over 600,000 ticks gives 200 / 600,000, about 0.00033 microseconds
    // per tick.
    sMicrosPerTick.store(static_cast<double>(steadyEnd - steadyStart) / 1e3 / static_cast<double>(ticksEnd - ticksStart),
                         std::memory_order_relaxed);
    sUseCounter.store(true, std::memory_order_relaxed);
#endif
  });
}
