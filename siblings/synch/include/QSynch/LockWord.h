#pragma once
// LockWord: the whole state of a small mutual-exclusion lock in one 32-bit
// word, for locks that are held for a few dozen instructions and taken very
// often (PlainCriticalSection, the PU station's lock), which add their own
// checks and thread-safety annotations around it. A taker that finds the
// word held spins briefly and then sleeps on it (WaitWord); a release that
// finds nobody asleep is one atomic exchange and no system call.
//
// States of the word: 0 free, 1 held, 2 held and someone may be asleep on
// it (the releaser then wakes one sleeper). A waiter that takes the word
// after sleeping keeps the mark 2, so that its own release wakes the next
// sleeper (at worst one wake-up too many).
//
// Thread safety: any thread may TryLock, Lock and ask IsHeld; only the
// holder Unlocks. Not re-entrant: the holder's Lock waits for ever. The word
// does not record its owner. It is no capability for the analysis: the lock
// class that holds it is.

#include <atomic>
#include <cstdint>

#include "QSynch/WaitWord.h"

namespace QSynch {

class LockWord {
 public:
  LockWord() = default;
  LockWord(const LockWord&) = delete;
  LockWord& operator=(const LockWord&) = delete;

  bool TryLock() {
    uint32_t expected = kFree;
    return mWord.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }
  // The way of a Lock that found the word held: spins up to `spinRounds`
  // pauses for it, then sleeps on it until it is handed free. Out of line,
  // so that the locks' inline fast paths stay small.
  void LockContended(int spinRounds);
  void Unlock() {
    if (mWord.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) WaitWord::WakeOne(mWord);
  }
  // Whether some thread holds the word at this moment: false means that the
  // last holder is done and everything it did before its Unlock is seen.
  bool IsHeld() const { return mWord.load(std::memory_order_acquire) != kFree; }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kHeld = 1;
  static constexpr uint32_t kHeldWithSleepers = 2;

  std::atomic<uint32_t> mWord{kFree};
};

}  // namespace QSynch
