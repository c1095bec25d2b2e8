#pragma once
// KovWaitingCount: the count of waiting commands of a command queue, one
// count per waiting entry, that takers wait on. A counting semaphore with a
// fast path: the count is an atomic, a taker that finds it positive takes a
// count without any lock, a taker that finds none spins briefly before it
// sleeps on the synchronisation library's semaphore, and a release wakes a
// sleeper only when one sleeps and no spinner will take the count first.
// Under load a worker that has just finished a command finds the next count
// at once, and a release while workers spin costs no wake-up.
//
// Thread safety: every operation may be called from any thread.
// mCount: the counts available (never negative); a count is taken only by
// a successful decrement of it. mSpinners: takers spinning on mCount.
// mSleepers: takers registered to sleep on mpSleepers (asleep, or about to
// look at mCount once more). mpSleepers holds wake-ups, not counts: a woken
// taker looks at mCount again and sleeps on for the rest of its time if
// another took the count first. All three counters use sequentially
// consistent operations: a releaser adds to mCount and then reads mSleepers
// and mSpinners; a taker registers as a sleeper, stops counting as a
// spinner and then reads mCount, so one of the two always sees the other.
// A spinner takes its count while still counted as one, then stops
// counting and reads mSleepers, mCount and mSpinners: a release it was
// counted against in between is seen, and its wake-up passed on, by one of
// the two.

#include <atomic>
#include <cstdint>
#include <memory>

#include "QSynch/Semaphore.h"

// On lines of its own: the count is written by every release and take, and
// must not share a line with anything else that is.
class alignas(64) KovWaitingCount {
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
  // Starts fetching the count's line for a Release or TryWait to come (a
  // hint only: it changes nothing).
  void Prefetch() const { __builtin_prefetch(&mCount, 1); }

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
  std::atomic<int32_t> mSpinners{0};
  std::atomic<int32_t> mSleepers{0};
  const std::unique_ptr<QSynch::Semaphore> mpSleepers;
};
