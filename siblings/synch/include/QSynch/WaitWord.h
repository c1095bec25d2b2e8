#pragma once
// WaitWord: a thread sleeps on a 32-bit atomic word until another thread
// changes the word and wakes it. The word is the caller's own
// std::atomic<uint32_t> (a lock's state, a count of wake-ups) and keeps its
// meaning; WaitWord only puts threads to sleep on it and wakes them, so the
// caller's protocol stays: change the word first, then wake. This is the
// one place where the system's locks and queues ask the kernel to park and
// wake threads (a futex on Linux; std::atomic wait and notify where there
// is none), so a port touches this class only.
//
// Thread safety: every function may be called from any thread, on any word
// that outlives the call; waiters and wakers of one word need no lock
// between them. A wake that comes after the word changed is never lost:
// Wait checks the word and goes to sleep in one step. Wait may also return
// while the word still holds `expected` (a spurious wake-up, a signal), so
// callers look at the word again in a loop.

#include <atomic>
#include <cstdint>

namespace QSynch {

class WaitWord {
 public:
  WaitWord() = delete;

  // Sleeps while `word` holds `expected`: returns at once when it holds
  // anything else, and otherwise once woken (or spuriously). The word is
  // read with acquire order.
  static void Wait(const std::atomic<uint32_t>& word, uint32_t expected);
  // Wakes one thread sleeping on `word`, if there is one; with none it only
  // costs the call (no thread is woken later in its place).
  static void WakeOne(std::atomic<uint32_t>& word);
  // Wakes every thread sleeping on `word`.
  static void WakeAll(std::atomic<uint32_t>& word);
};

}  // namespace QSynch
