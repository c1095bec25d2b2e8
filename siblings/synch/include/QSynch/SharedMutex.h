#pragma once
// A plain reader/writer lock that the thread-safety analysis knows: a
// std::shared_mutex with the capability attributes, for the siblings' own
// many-readers state (the log's sinks and message catalogue). Not
// re-entrant, no lock-stack category. Use it through SharedMutexReadLock and
// SharedMutexWriteLock.

#include <shared_mutex>

#include "QSynch/ThreadAnnotations.h"

namespace QSynch {

class KOV_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void LockRead() KOV_ACQUIRE_SHARED() { mMutex.lock_shared(); }
  void UnlockRead() KOV_RELEASE_SHARED() { mMutex.unlock_shared(); }
  void LockWrite() KOV_ACQUIRE() { mMutex.lock(); }
  void UnlockWrite() KOV_RELEASE() { mMutex.unlock(); }
  // As RWLock's: for the analysis only, nothing is checked at run time.
  void AssertHeld() const KOV_ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const KOV_ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mMutex;
};

class KOV_SCOPED_CAPABILITY SharedMutexReadLock {
 public:
  explicit SharedMutexReadLock(SharedMutex& m) KOV_ACQUIRE_SHARED(m) : mMutex(m) { mMutex.LockRead(); }
  ~SharedMutexReadLock() KOV_RELEASE() { mMutex.UnlockRead(); }
  SharedMutexReadLock(const SharedMutexReadLock&) = delete;
  SharedMutexReadLock& operator=(const SharedMutexReadLock&) = delete;

 private:
  SharedMutex& mMutex;
};

class KOV_SCOPED_CAPABILITY SharedMutexWriteLock {
 public:
  explicit SharedMutexWriteLock(SharedMutex& m) KOV_ACQUIRE(m) : mMutex(m) { mMutex.LockWrite(); }
  ~SharedMutexWriteLock() KOV_RELEASE() { mMutex.UnlockWrite(); }
  SharedMutexWriteLock(const SharedMutexWriteLock&) = delete;
  SharedMutexWriteLock& operator=(const SharedMutexWriteLock&) = delete;

 private:
  SharedMutex& mMutex;
};

}  // namespace QSynch
