#include "QSynch/PlainCriticalSection.h"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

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
#if defined(__linux__)
    static_assert(sizeof(mState) == sizeof(uint32_t));
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&mState), FUTEX_WAIT_PRIVATE, kHeldWithSleepers, nullptr, nullptr,
            0);
#else
    mState.wait(kHeldWithSleepers, std::memory_order_relaxed);
#endif
  }
}

void PlainCriticalSection::WakeOne() {
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&mState), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#else
  mState.notify_one();
#endif
}

std::unique_ptr<PlainCriticalSection> CreatePlainCriticalSection(EnumZunLockStackCategory category) {
  return std::make_unique<PlainCriticalSection>(category);
}

}  // namespace QSynch
