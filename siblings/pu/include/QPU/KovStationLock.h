#pragma once
// KovStationLock: the mutual-exclusion lock of a PU's station. Its holders
// keep it for a few dozen instructions (linking or unlinking one job), and
// many workers and enterers reach for it at once, so a waiter first spins
// briefly on the lock word and only then sleeps; a holder that finds nobody
// asleep releases it with one atomic exchange and no system call.
//
// Thread safety: any thread may lock and unlock; not re-entrant. Meets the
// standard Lockable requirements; hold it through KovStationHold, which the
// thread-safety analysis follows (std::lock_guard it does not).
//
// The lock is one QSynch::LockWord (its states are described there).

#include "QSynch/LockWord.h"
#include "QSynch/ThreadAnnotations.h"

class KOV_CAPABILITY("mutex") KovStationLock {
 public:
  KovStationLock() = default;
  KovStationLock(const KovStationLock&) = delete;
  KovStationLock& operator=(const KovStationLock&) = delete;

  void lock() KOV_ACQUIRE() {
    if (!mWord.TryLock()) LockSlow();
  }
  bool try_lock() KOV_TRY_ACQUIRE(true) { return mWord.TryLock(); }
  void unlock() KOV_RELEASE() { mWord.Unlock(); }
  // Tells the analysis that the calling thread holds the lock, where it
  // cannot see the holding; checks nothing at run time, as the lock word
  // does not record its owner.
  void AssertHeld() const KOV_ASSERT_CAPABILITY(this) {}

 private:
  // Spins, then sleeps on the lock word until it is handed free.
  void LockSlow();

  QSynch::LockWord mWord;
};

// Holds a station lock for its scope. Unlock and Lock let it go and take it
// again within the scope (a worker that spins or sleeps between looks at its
// queue); the destructor lets it go only when it is held.
class KOV_SCOPED_CAPABILITY KovStationHold {
 public:
  explicit KovStationHold(KovStationLock& lock) KOV_ACQUIRE(lock) : mLock(lock) { mLock.lock(); }
  ~KovStationHold() KOV_RELEASE() {
    if (mHeld) mLock.unlock();
  }
  KovStationHold(const KovStationHold&) = delete;
  KovStationHold& operator=(const KovStationHold&) = delete;

  void Unlock() KOV_RELEASE() {
    mHeld = false;
    mLock.unlock();
  }
  void Lock() KOV_ACQUIRE() {
    mLock.lock();
    mHeld = true;
  }

 private:
  KovStationLock& mLock;
  bool mHeld = true;
};
