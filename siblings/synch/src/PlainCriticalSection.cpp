#include "QSynch/PlainCriticalSection.h"

namespace QSynch {

namespace {

// Spin rounds before a waiter sleeps: enough to outlast a holder that is
// running (its section is a few dozen instructions), short beside a sleep
// and its wake-up when the holder was preempted.
constexpr int kSpinRounds = 64;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void PlainCriticalSection::LockSlow() {
  for (int i = 0; i < kSpinRounds; ++i) {
    CpuRelax();
    uint32_t expected = mState.load(std::memory_order_relaxed);
    if (expected == kFree &&
        mState.compare_exchange_weak(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
  }
  // Mark the word "held, with sleepers" and sleep until it is found free.
  // Whoever takes it this way keeps the mark, so its Unlock wakes the next
  // sleeper (at worst one wake-up too many).
  while (mState.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree) {
    WaitWord::Wait(mState, kHeldWithSleepers);
  }
}

std::unique_ptr<PlainCriticalSection> CreatePlainCriticalSection(EnumZunLockStackCategory category) {
  return std::make_unique<PlainCriticalSection>(category);
}

}  // namespace QSynch
