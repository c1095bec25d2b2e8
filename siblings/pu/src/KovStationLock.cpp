#include "KovStationLock.h"

namespace {

// Spin rounds before a waiter sleeps: long enough to outlast a holder's
// critical section, short beside a sleep and its wake-up.
constexpr int kSpinRounds = 200;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void KovStationLock::LockSlow() {
  for (int i = 0; i < kSpinRounds; ++i) {
    CpuRelax();
    uint32_t expected = mState.load(std::memory_order_relaxed);
    if (expected == 0 &&
        mState.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
      return;
  }
  // Mark the word "held, with sleepers" and sleep until it is found free.
  // Whoever takes it this way keeps the mark, so its unlock wakes the next
  // sleeper (at worst one wake-up too many).
  while (mState.exchange(2, std::memory_order_acquire) != 0) QSynch::WaitWord::Wait(mState, 2);
}
