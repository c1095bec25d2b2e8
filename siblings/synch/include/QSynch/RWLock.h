#pragma once
// A reader/writer lock with its lock-stack category: many readers or one
// writer. Not re-entrant. Use it through SmartReadLock / SmartWriteLock.
//
// In builds with the lock-order check (LockOrderChecker.h) both modes are
// checked before they wait, and count alike for the order; taking it again
// on a thread that holds it is reported. Without the check these compile to
// the bare mutex calls.

#include <memory>
#include <shared_mutex>

#include "QSynch/LockCategory.h"
#include "QSynch/LockObserver.h"
#include "QSynch/LockOrderChecker.h"
#include "QSynch/ThreadAnnotations.h"

namespace QSynch {

class KOV_CAPABILITY("mutex") RWLock {
 public:
  explicit RWLock(EnumZunLockStackCategory category) : mCategory(category) {}
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  void LockRead() KOV_ACQUIRE_SHARED() {
#if KOV_LOCK_ORDER_CHECK
    LockOrderChecker::OnLock(this, mCategory, LockMode::kShared, false);
#endif
    mMutex.lock_shared();
    detail::ReportLock(this, mCategory, LockEvent::kAcquiredShared);
  }
  void UnlockRead() KOV_RELEASE_SHARED() {
    detail::ReportLock(this, mCategory, LockEvent::kReleased);
#if KOV_LOCK_ORDER_CHECK
    LockOrderChecker::OnUnlock(this);
#endif
    mMutex.unlock_shared();
  }
  void LockWrite() KOV_ACQUIRE() {
#if KOV_LOCK_ORDER_CHECK
    LockOrderChecker::OnLock(this, mCategory, LockMode::kExclusive, false);
#endif
    mMutex.lock();
    detail::ReportLock(this, mCategory, LockEvent::kAcquired);
  }
  void UnlockWrite() KOV_RELEASE() {
    detail::ReportLock(this, mCategory, LockEvent::kReleased);
#if KOV_LOCK_ORDER_CHECK
    LockOrderChecker::OnUnlock(this);
#endif
    mMutex.unlock();
  }
  // Tell the analysis that the calling thread holds the lock for writing
  // (AssertHeld) or at least for reading (AssertReaderHeld), where it cannot
  // see the holding; they check nothing at run time, as the lock does not
  // record its holders.
  void AssertHeld() const KOV_ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const KOV_ASSERT_SHARED_CAPABILITY(this) {}
  EnumZunLockStackCategory GetCategory() const { return mCategory; }

 private:
  std::shared_mutex mMutex;
  const EnumZunLockStackCategory mCategory;
};

std::unique_ptr<RWLock> CreateRWLock(EnumZunLockStackCategory category);

class KOV_SCOPED_CAPABILITY SmartReadLock {
 public:
  explicit SmartReadLock(RWLock& l) KOV_ACQUIRE_SHARED(l) : mLock(l) { mLock.LockRead(); }
  explicit SmartReadLock(RWLock* l) KOV_ACQUIRE_SHARED(l) : mLock(*l) { mLock.LockRead(); }
  ~SmartReadLock() KOV_RELEASE() { mLock.UnlockRead(); }
  SmartReadLock(const SmartReadLock&) = delete;
  SmartReadLock& operator=(const SmartReadLock&) = delete;

 private:
  RWLock& mLock;
};

class KOV_SCOPED_CAPABILITY SmartWriteLock {
 public:
  explicit SmartWriteLock(RWLock& l) KOV_ACQUIRE(l) : mLock(l) { mLock.LockWrite(); }
  explicit SmartWriteLock(RWLock* l) KOV_ACQUIRE(l) : mLock(*l) { mLock.LockWrite(); }
  ~SmartWriteLock() KOV_RELEASE() { mLock.UnlockWrite(); }
  SmartWriteLock(const SmartWriteLock&) = delete;
  SmartWriteLock& operator=(const SmartWriteLock&) = delete;

 private:
  RWLock& mLock;
};

}  // namespace QSynch
