#pragma once
// KernelThreadView: one thread of this process as the kernel shows it (Linux
// /proc), for tests that must know that a thread has really gone to sleep
// on a word (in a lock's or a wait word's wait) before they wake it; a
// thread that is only about to sleep would pass such a test without its
// wake-up path ever running.
//
// Thread safety: a value; any thread may ask about any thread. What it
// answers may be stale by the time the caller acts, so a test polls it
// (bounded) and acts on a state that only the test can end.

#include <atomic>
#include <cstdint>

namespace KovTest {

class KernelThreadView {
 public:
  // `tid`: the thread's id as QSynch::CurrentThreadId gives it.
  explicit KernelThreadView(uint64_t tid) : mTid(tid) {}

  // The scheduler's state letter ('R' running, 'S' asleep in the kernel),
  // or 0 when the process has no such thread.
  char State() const;
  // Asleep in the kernel's wait on a word (a futex wait, which the wait word
  // and the locks built on it sleep in). Where the kernel does not show
  // where a thread sleeps, any sleep counts.
  bool SleepsOnAWord() const;
  // Polls until SleepsOnAWord: true then; false once `gone` (when given) is
  // true, or after 20 s of real time (a bound against a hang, not a delay).
  bool WaitUntilSleepsOnAWord(const std::atomic<bool>* gone = nullptr) const;

 private:
  uint64_t mTid;
};

}  // namespace KovTest
