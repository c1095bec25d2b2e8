#include "QPU/KovStationLock.h"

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
// A 32-bit atomic as the kernel sees it: std::atomic of a 32-bit integer has
// the integer's size and layout.
template <class T>
void FutexWait(std::atomic<T>& word, T seen) {
  static_assert(sizeof(std::atomic<T>) == 4);
  syscall(SYS_futex, reinterpret_cast<T*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}
template <class T>
void FutexWake(std::atomic<T>& word, int count) {
  static_assert(sizeof(std::atomic<T>) == 4);
  syscall(SYS_futex, reinterpret_cast<T*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}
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
    FutexWait(mState, 2);
#else
    mState.wait(2, std::memory_order_relaxed);
#endif
  }
}

namespace {
// Wakes up to `count` threads sleeping on `word` (both word widths).
template <class Word>
void WakeAny(std::atomic<Word>& word, int count) {
#if defined(__linux__)
  FutexWake(word, count);
#else
  if (count == 1) {
    word.notify_one();
  } else {
    word.notify_all();
  }
#endif
}
}  // namespace

void KovStationLock::WakeWord(std::atomic<int>& word, int count) { WakeAny(word, count); }

void KovStationLock::WaitWhile(std::atomic<uint32_t>& word, uint32_t seen) {
#if defined(__linux__)
  if (word.load(std::memory_order_acquire) != seen) return;
  FutexWait(word, seen);
#else
  word.wait(seen, std::memory_order_acquire);
#endif
}

void KovStationLock::WakeWord(std::atomic<uint32_t>& word, int count) { WakeAny(word, count); }
