#pragma once
// A counting semaphore with an initial and a maximum count.
// Safe to use from any thread. Limits follow the process clock, as for Event.
// Not a lock for the lock order: a count has no owner to order against, so
// the lock-order check does not track semaphores.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "QSynch/LockCategory.h"

namespace QSynch {

class Semaphore {
 public:
  Semaphore(int32_t initialCount, int32_t maximumCount);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds `count`; refuses (false, count unchanged) when that would pass the
  // maximum or when `count` is not positive.
  bool Release(int32_t count = 1);
  // Takes one count, waiting at most `limitMs` (0xFFFFFFFF: no limit).
  // 1 when a count was taken, 0 when the limit was reached.
  int Wait(uint32_t limitMs);
  // As Wait, but also gives up (0, no count taken) once `abandon` is true.
  // A waiter notices the flag when it starts to wait or at the next WakeAll,
  // so whoever sets the flag calls WakeAll after it.
  int Wait(uint32_t limitMs, const std::atomic<bool>& abandon);
  // As Wait, until the process clock reaches `deadlineMs` (milliseconds since
  // 1970 UTC) rather than for a limit: a deadline read from the clock once
  // does not move when the clock moves before the wait starts. `pAbandon`
  // may be null.
  int WaitUntil(int64_t deadlineMs, const std::atomic<bool>* pAbandon);
  // Makes every waiter look at its abandon flag again; grants no count.
  void WakeAll();
  // Takes one count if there is one, without waiting.
  bool TryWait();
  int32_t GetCount() const;
  int32_t GetMaximumCount() const { return mMaximum; }

 private:
  mutable std::mutex mMutex;
  std::condition_variable mCv;
  int32_t mCount;
  const int32_t mMaximum;
};

std::unique_ptr<Semaphore> CreateSemaphore(int32_t initialCount, int32_t maximumCount);

}  // namespace QSynch
