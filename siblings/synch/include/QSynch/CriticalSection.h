#pragma once
// A re-entrant mutual-exclusion lock with its lock-stack category. The owning
// thread may take it again; it is free once every Lock has its Unlock.
// Use it through SmartCSLock.
//
// In builds with the lock-order check (LockOrderChecker.h), Lock checks the
// order before it waits; a standalone TryLock records no order, as it cannot
// wait, while a TryLock that is one attempt of a spin ending in Lock is
// checked as Lock. Without the check these compile to the bare mutex calls.

#include <memory>
#include <mutex>

#include "QSynch/LockCategory.h"
#include "QSynch/LockObserver.h"
#include "QSynch/LockOrderChecker.h"
#include "QSynch/ThreadAnnotations.h"

namespace QSynch {

// What a TryLock is for, as far as the lock order goes.
enum class TryKind {
  kStandalone,      // the caller copes with failure: no order recorded
  kSpinBeforeLock,  // one attempt of a spin that falls back to Lock: checked as Lock
};

class KOV_CAPABILITY("mutex") CriticalSection {
 public:
  explicit CriticalSection(EnumZunLockStackCategory category) : mCategory(category) {}
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Lock() KOV_ACQUIRE() {
#if KOV_LOCK_ORDER_CHECK
    LockOrderChecker::OnLock(this, mCategory, LockMode::kExclusive, true);
#endif
    mMutex.lock();
    detail::ReportLock(this, mCategory, LockEvent::kAcquired);
  }
  bool TryLock(TryKind kind = TryKind::kStandalone) KOV_TSA(try_acquire_capability(true)) {
    const bool taken = mMutex.try_lock();
#if KOV_LOCK_ORDER_CHECK
    if (taken)
      LockOrderChecker::OnTryLocked(this, mCategory, LockMode::kExclusive, true, kind == TryKind::kSpinBeforeLock);
#else
    (void)kind;
#endif
    if (taken) detail::ReportLock(this, mCategory, LockEvent::kAcquired);
    return taken;
  }
  void Unlock() KOV_RELEASE() {
    detail::ReportLock(this, mCategory, LockEvent::kReleased);
#if KOV_LOCK_ORDER_CHECK
    LockOrderChecker::OnUnlock(this);
#endif
    mMutex.unlock();
  }
  // Tells the analysis that the calling thread holds the lock, where it
  // cannot see the holding (a call-back run under the lock); checks nothing
  // at run time, as the lock does not record its owner.
  void AssertHeld() const KOV_ASSERT_CAPABILITY(this) {}
  EnumZunLockStackCategory GetCategory() const { return mCategory; }

 private:
  std::recursive_mutex mMutex;
  const EnumZunLockStackCategory mCategory;
};

std::unique_ptr<CriticalSection> CreateCriticalSection(EnumZunLockStackCategory category);

// Holds a critical section for its scope.
class KOV_SCOPED_CAPABILITY SmartCSLock {
 public:
  explicit SmartCSLock(CriticalSection& cs) KOV_ACQUIRE(cs) : mCs(cs) { mCs.Lock(); }
  explicit SmartCSLock(CriticalSection* cs) KOV_ACQUIRE(cs) : mCs(*cs) { mCs.Lock(); }
  ~SmartCSLock() KOV_RELEASE() { mCs.Unlock(); }
  SmartCSLock(const SmartCSLock&) = delete;
  SmartCSLock& operator=(const SmartCSLock&) = delete;

 private:
  CriticalSection& mCs;
};

}  // namespace QSynch
