#pragma once
// Waiting on a condition variable with a limit measured on the process clock.
// Used by the synchronisation primitives and by the other siblings' own waits.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "QDataType/Clock.h"

namespace QSynch {

// Waits on `cv` until `ready()` or until `limitMs` milliseconds have passed on
// the process clock (0xFFFFFFFF: no limit). Returns ready(). On a manual clock
// the wait re-reads the clock every millisecond of real time.
template <class Pred>
bool WaitWithLimit(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t limitMs, Pred ready) {
  if (limitMs == 0xFFFFFFFFu) {
    cv.wait(lock, ready);
    return true;
  }
  const QDataType::Clock& clock = QDataType::GetClock();
  if (!clock.IsManual()) {
    return cv.wait_for(lock, std::chrono::milliseconds(limitMs), ready);
  }
  const int64_t deadline = clock.NowMs() + static_cast<int64_t>(limitMs);
  while (!ready()) {
    if (clock.NowMs() >= deadline) return false;
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  return true;
}

// Waits on `cv` until `ready()` or until the process clock reaches
// `deadlineMs` (milliseconds since 1970 UTC). An absolute deadline does not
// drift when the clock moves between reading it and starting to wait.
template <class Pred>
bool WaitUntilClockTime(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t deadlineMs,
                        Pred ready) {
  const QDataType::Clock& clock = QDataType::GetClock();
  while (!ready()) {
    const int64_t now = clock.NowMs();
    if (now >= deadlineMs) return false;
    cv.wait_for(lock, std::chrono::milliseconds(clock.IsManual() ? 1 : deadlineMs - now));
  }
  return true;
}

}  // namespace QSynch
