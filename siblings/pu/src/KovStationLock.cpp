#include "KovStationLock.h"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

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

#if defined(__linux__)
// The lock word as the kernel sees it; std::atomic<int> has int's layout.
int* WordOf(std::atomic<int>& state) { return reinterpret_cast<int*>(&state); }
#endif

}  // namespace

void KovStationLock::LockSlow() {
  for (int i = 0; i < kSpinRounds; ++i) {
    CpuRelax();
    int expected = mState.load(std::memory_order_relaxed);
    if (expected == 0 &&
        mState.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
      return;
  }
  // Mark the word "held, with sleepers" and sleep until it is found free.
  // Whoever takes it this way keeps the mark, so its unlock wakes the next
  // sleeper (at worst one wake-up too many).
  while (mState.exchange(2, std::memory_order_acquire) != 0) {
#if defined(__linux__)
    syscall(SYS_futex, WordOf(mState), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
#else
    mState.wait(2, std::memory_order_relaxed);
#endif
  }
}

void KovStationLock::WakeOne() {
#if defined(__linux__)
  syscall(SYS_futex, WordOf(mState), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#else
  mState.notify_one();
#endif
}
