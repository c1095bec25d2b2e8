#include "command/KovWaitingCount.h"

#include "QDataType/Clock.h"
#include "QSynch/Event.h"

namespace {

// About a tenth of a millisecond of pauses: longer than the gap between two
// commands a host enters one after another, so that a worker between two
// commands takes the next one spinning; a sleeper must be woken by the
// releaser, a system call of several microseconds on its thread.
constexpr int kSpins = 10000;

}  // namespace

KovWaitingCount::KovWaitingCount(int32_t maximumCount) : mpSleepers(QSynch::CreateSemaphore(0, maximumCount)) {}

void KovWaitingCount::Release(int32_t count) {
  if (count <= 0) return;
  const int32_t lNow = mCount.fetch_add(count, std::memory_order_seq_cst) + count;
  const int32_t lSleepers = mSleepers.load(std::memory_order_seq_cst);
  if (lSleepers == 0) return;
  // Every spinner takes a count before it stops spinning, or registers as a
  // sleeper and looks again; so only the counts beyond the spinners need a
  // sleeper woken for them.
  const int32_t lUnclaimed = lNow - mSpinners.load(std::memory_order_seq_cst);
  int32_t lWake = count < lSleepers ? count : lSleepers;
  if (lUnclaimed < lWake) lWake = lUnclaimed;
  if (lWake > 0) static_cast<void>(mpSleepers->Release(lWake));
}

bool KovWaitingCount::TryWait() {
  int32_t lCount = mCount.load(std::memory_order_relaxed);
  while (lCount > 0) {
    if (mCount.compare_exchange_weak(lCount, lCount - 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

bool KovWaitingCount::TrySpin() {
  for (int i = 0; i < kSpins; ++i) {
    int32_t lCount = mCount.load(std::memory_order_relaxed);
    // One attempt per count seen: the spinners that lose it to another
    // spinner write nothing more, so that a release that comes meanwhile
    // does not wait for the line behind them.
    if (lCount > 0 &&
        mCount.compare_exchange_weak(lCount, lCount - 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
      mSpinners.fetch_sub(1, std::memory_order_seq_cst);
      // A release between the take and the line above counted this spinner
      // as one that would take its count, and woke no sleeper for it. Then
      // the count is still here and so is a sleeper: wake one for it. (One
      // too many wakes a sleeper that finds nothing and sleeps on.)
      if (mSleepers.load(std::memory_order_seq_cst) > 0 &&
          mCount.load(std::memory_order_seq_cst) > mSpinners.load(std::memory_order_seq_cst)) {
        static_cast<void>(mpSleepers->Release(1));
      }
      return true;
    }
    CpuRelax();
  }
  return false;
}

bool KovWaitingCount::Wait(uint32_t limitMs, const std::atomic<bool>* pAbandon) {
  if (pAbandon != nullptr && pAbandon->load(std::memory_order_acquire)) return false;
  if (TryWait()) return true;
  if (limitMs == 0) return false;
  mSpinners.fetch_add(1, std::memory_order_seq_cst);
  if (TrySpin()) return true;  // no longer counted as a spinner
  // A spinner that gives up registers as a sleeper before it stops counting
  // as a spinner, so that a release in between sees it as one or the other,
  // and it looks at the count again once registered.
  mSleepers.fetch_add(1, std::memory_order_seq_cst);
  mSpinners.fetch_sub(1, std::memory_order_seq_cst);

  const bool lUnlimited = limitMs == QSynch::kInfinite;
  const int64_t lDeadline = lUnlimited ? 0 : QDataType::GetClock().NowMs() + limitMs;
  bool lTaken = false;
  for (;;) {
    if (TryWait()) {
      lTaken = true;
      break;
    }
    if (pAbandon != nullptr && pAbandon->load(std::memory_order_acquire)) break;
    if (!lUnlimited && QDataType::GetClock().NowMs() >= lDeadline) break;
    // A wake-up says that a count was released; another taker may have got
    // it first, so look again either way. A wake-up left unused by a taker
    // that gives up stays in mpSleepers for the next sleeper. A limited wait
    // is made until the one deadline: a limit measured afresh each time
    // would move on with a clock that moved meanwhile.
    int lWoken;
    if (!lUnlimited) {
      lWoken = mpSleepers->WaitUntil(lDeadline, pAbandon);
    } else {
      lWoken = pAbandon != nullptr ? mpSleepers->Wait(QSynch::kInfinite, *pAbandon) : mpSleepers->Wait(QSynch::kInfinite);
    }
    if (lWoken != 1) {
      // Timed out: a count that came at the last moment is still taken.
      // Abandoned: the taker leaves without one.
      if (pAbandon == nullptr || !pAbandon->load(std::memory_order_acquire)) lTaken = TryWait();
      break;
    }
  }
  mSleepers.fetch_sub(1, std::memory_order_seq_cst);
  return lTaken;
}
