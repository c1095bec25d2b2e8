#include "command/KovWaitingCount.h"

#include "QSynch/Event.h"

namespace {

constexpr int kSpins = 1000;

}  // namespace

KovWaitingCount::KovWaitingCount(int32_t maximumCount) : mpSleepers(QSynch::CreateSemaphore(0, maximumCount)) {}

void KovWaitingCount::Release(int32_t count) {
  if (count <= 0) return;
  const int32_t lOld = mCount.fetch_add(count, std::memory_order_release);
  const int32_t lSleepers = lOld < 0 ? -lOld : 0;
  const int32_t lWake = lSleepers < count ? lSleepers : count;
  if (lWake > 0) mpSleepers->Release(lWake);
}

bool KovWaitingCount::TryWait() {
  int32_t lCount = mCount.load(std::memory_order_relaxed);
  while (lCount > 0) {
    if (mCount.compare_exchange_weak(lCount, lCount - 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

bool KovWaitingCount::TrySpin() {
  for (int i = 0; i < kSpins; ++i) {
    if (mCount.load(std::memory_order_relaxed) > 0 && TryWait()) return true;
    CpuRelax();
  }
  return false;
}

bool KovWaitingCount::Wait(uint32_t limitMs, const std::atomic<bool>* pAbandon) {
  if (pAbandon != nullptr && pAbandon->load(std::memory_order_acquire)) return false;
  if (TryWait()) return true;
  if (limitMs != 0 && TrySpin()) return true;
  // Register as a sleeper: the count goes down by one either way.
  if (mCount.fetch_sub(1, std::memory_order_acquire) > 0) return true;
  const int lWoken = pAbandon != nullptr ? mpSleepers->Wait(limitMs, *pAbandon) : mpSleepers->Wait(limitMs);
  if (lWoken == 1) return true;
  // Timed out or abandoned: unregister, unless a release has counted on this sleeper
  // meanwhile, in which case its wake-up is waiting to be taken.
  for (;;) {
    int32_t lCount = mCount.load(std::memory_order_acquire);
    if (lCount >= 0 && mpSleepers->TryWait()) return true;
    if (lCount < 0 &&
        mCount.compare_exchange_strong(lCount, lCount + 1, std::memory_order_relaxed, std::memory_order_relaxed)) {
      return false;
    }
  }
}
