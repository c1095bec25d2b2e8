#include "QSynch/LockWord.h"

namespace QSynch {

namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void LockWord::LockContended(int spinRounds) {
  for (int i = 0; i < spinRounds; ++i) {
    CpuRelax();
    uint32_t expected = mWord.load(std::memory_order_relaxed);
    if (expected == kFree &&
        mWord.compare_exchange_weak(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
  }
  // Mark the word "held, with sleepers" and sleep until it is found free;
  // the mark stays with whoever takes it this way.
  while (mWord.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree) {
    WaitWord::Wait(mWord, kHeldWithSleepers);
  }
}

}  // namespace QSynch
