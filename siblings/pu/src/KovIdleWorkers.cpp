#include "QPU/KovIdleWorkers.h"

#include <algorithm>

#include "QSynch/WaitWord.h"

uint32_t KovIdleWorkers::PrepareSleep() {
  // Read before the worker counts itself: a waker that sees it counted
  // moves the count after this read, so the sleep does not start.
  const uint32_t seen = mWakeups.load(std::memory_order_acquire);
  mIdle.fetch_add(1, std::memory_order_seq_cst);
  return seen;
}

void KovIdleWorkers::CancelSleep() { LeaveSleep(); }

void KovIdleWorkers::Sleep(uint32_t seen) {
  QSynch::WaitWord::Wait(mWakeups, seen);
  LeaveSleep();
}

void KovIdleWorkers::LeaveSleep() {
  uint64_t idle = mIdle.load(std::memory_order_relaxed);
  uint64_t next = 0;
  do {
    const uint32_t sleepers = Sleepers(idle) - 1;
    const uint32_t waking = Waking(idle) > 0 ? Waking(idle) - 1 : 0;
    next = Idle(sleepers, std::min(waking, sleepers));
  } while (!mIdle.compare_exchange_weak(idle, next, std::memory_order_seq_cst, std::memory_order_relaxed));
}

void KovIdleWorkers::WakeOneFor(int64_t waiting) {
  uint64_t idle = mIdle.load(std::memory_order_seq_cst);
  for (;;) {
    const uint32_t sleepers = Sleepers(idle);
    const uint32_t waking = Waking(idle);
    if (sleepers <= waking) return;
    // Workers watching for work, and those already woken, take the first
    // jobs without a wake-up; a sleeper is woken only for the jobs beyond.
    if (waiting <= int64_t{mWatching.load(std::memory_order_seq_cst)} + waking) return;
    if (mIdle.compare_exchange_weak(idle, Idle(sleepers, waking + 1), std::memory_order_seq_cst,
                                    std::memory_order_seq_cst)) {
      break;
    }
  }
  mWakeups.fetch_add(1, std::memory_order_release);
  QSynch::WaitWord::WakeOne(mWakeups);
}

void KovIdleWorkers::WakeAll() {
  mWakeups.fetch_add(1, std::memory_order_release);
  QSynch::WaitWord::WakeAll(mWakeups);
}
