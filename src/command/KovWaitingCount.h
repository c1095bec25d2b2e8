#pragma once
// KovWaitingCount: the count of waiting commands of a command queue, one
// count per waiting entry, that takers wait on. A counting semaphore with a
// fast path: the count is an atomic, a taker that finds it positive takes a
// count without any lock, a taker that finds none spins briefly before it
// sleeps on the synchronisation library's semaphore, and a release wakes a
// sleeper only when one sleeps. Under load a worker that has just finished a
// command finds the next count at once and no one pays for a wake-up.
//
// Thread safety: every operation may be called from any thread.
// mCount: counts available when positive; when negative, minus the number
// of takers asleep on (or on their way to) mpSleepers.

#include <atomic>
#include <cstdint>
#include <memory>

#include "QSynch/Semaphore.h"

class KovWaitingCount {
 public:
  explicit KovWaitingCount(int32_t maximumCount);
  KovWaitingCount(const KovWaitingCount&) = delete;
  KovWaitingCount& operator=(const KovWaitingCount&) = delete;

  // Adds `count` counts (positive), waking as many sleepers as it can feed.
  void Release(int32_t count);
  // Takes one count if there is one, without waiting.
  bool TryWait();
  // Takes one count, waiting at most `limitMs` milliseconds of the process
  // clock (0xFFFFFFFF: no limit). False when none came in time.
  bool Wait(uint32_t limitMs) { return Wait(limitMs, nullptr); }
  // As Wait, but gives up (false) once `*pAbandon` (when not null) is true;
  // whoever sets the flag calls WakeSleepers after it.
  bool Wait(uint32_t limitMs, const std::atomic<bool>* pAbandon);
  // Makes every sleeper look at its abandon flag again; releases no count.
  void WakeSleepers() { mpSleepers->WakeAll(); }

  // One pause of a spin-wait loop (tells the processor that it spins).
  static void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

 private:
  bool TrySpin();

  std::atomic<int32_t> mCount{0};
  const std::unique_ptr<QSynch::Semaphore> mpSleepers;
};
