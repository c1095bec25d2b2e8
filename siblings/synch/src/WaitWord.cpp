#include "QSynch/WaitWord.h"

#include <climits>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace QSynch {

#if defined(__linux__)

namespace {

// The kernel sees the word as a plain 32-bit integer: std::atomic of a
// 32-bit integer has the integer's size and layout. Private futexes: every
// word lives in this process.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

uint32_t* KernelWord(const std::atomic<uint32_t>& word) {
  return const_cast<uint32_t*>(reinterpret_cast<const uint32_t*>(&word));
}

void FutexWake(std::atomic<uint32_t>& word, int count) {
  syscall(SYS_futex, KernelWord(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace

void WaitWord::Wait(const std::atomic<uint32_t>& word, uint32_t expected) {
  // A word that moved already needs no system call; the kernel checks it
  // again, atomically with going to sleep, so a change in between is not
  // missed (the call then returns at once).
  if (word.load(std::memory_order_acquire) != expected) return;
  syscall(SYS_futex, KernelWord(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void WaitWord::WakeOne(std::atomic<uint32_t>& word) { FutexWake(word, 1); }

void WaitWord::WakeAll(std::atomic<uint32_t>& word) { FutexWake(word, INT_MAX); }

#else

// std::atomic's own wait returns only once the word has moved, which meets
// the contract (a spurious return is allowed, not required).
void WaitWord::Wait(const std::atomic<uint32_t>& word, uint32_t expected) {
  word.wait(expected, std::memory_order_acquire);
}

void WaitWord::WakeOne(std::atomic<uint32_t>& word) { word.notify_one(); }

void WaitWord::WakeAll(std::atomic<uint32_t>& word) { word.notify_all(); }

#endif

}  // namespace QSynch
