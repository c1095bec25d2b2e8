#pragma once
// A plain mutual-exclusion lock that the thread-safety analysis knows: a
// std::mutex with the capability attributes, for the short-held locks of the
// siblings, most of them paired with a condition variable. Not re-entrant,
// no lock-stack category. Use it through MutexLock.

#include <mutex>

#include "QSynch/ThreadAnnotations.h"

namespace QSynch {

class KOV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() KOV_ACQUIRE() { mMutex.lock(); }
  void Unlock() KOV_RELEASE() { mMutex.unlock(); }
  // Tells the analysis that the calling thread holds the mutex, where it
  // cannot see the holding; checks nothing at run time, as the mutex does
  // not record its owner.
  void AssertHeld() const KOV_ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mMutex;
};

// Holds a mutex for its scope; Unlock and Lock let it go and take it again
// within the scope. A condition variable waits on Native(): the wait lets
// the mutex go and has it back before it returns, so for the analysis the
// mutex stays held across the wait. A wait's predicate runs with the mutex
// held, which the analysis cannot see from inside the lambda: the lambda
// begins with the mutex's AssertHeld.
class KOV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) KOV_ACQUIRE(mutex) : mLock(mutex.mMutex) {}
  ~MutexLock() KOV_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() KOV_RELEASE() { mLock.unlock(); }
  void Lock() KOV_ACQUIRE() { mLock.lock(); }
  std::unique_lock<std::mutex>& Native() { return mLock; }

 private:
  std::unique_lock<std::mutex> mLock;
};

}  // namespace QSynch
