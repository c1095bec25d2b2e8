#pragma once
// A mutual-exclusion lock with its lock-stack category that is NOT
// re-entrant: the owning thread must not take it again (Lock would wait for
// ever, TryLock fails). For locks held for a few dozen instructions and taken
// very often, where CriticalSection's owner bookkeeping would cost more than
// the work it guards: the whole lock is one 32-bit word and the category
// (eight bytes), so it fits beside the data it guards in one cache line.
// Use it through SmartPlainCSLock.
//
// The word is a LockWord: a waiter spins briefly on it and then sleeps on
// it; an Unlock that finds nobody asleep is one atomic exchange and no
// system call.
//
// Thread safety: any thread may Lock, TryLock and Unlock; Unlock only by the
// holder.

#include <cstdint>
#include <memory>

#include "QSynch/LockCategory.h"
#include "QSynch/LockObserver.h"
#include "QSynch/LockOrderChecker.h"
#include "QSynch/LockWord.h"
#include "QSynch/ThreadAnnotations.h"

namespace QSynch {

class KOV_CAPABILITY("mutex") PlainCriticalSection {
 public:
  explicit PlainCriticalSection(EnumZunLockStackCategory category) : mCategory(category) {}
  PlainCriticalSection(const PlainCriticalSection&) = delete;
  PlainCriticalSection& operator=(const PlainCriticalSection&) = delete;

  void Lock() KOV_ACQUIRE() {
#if KOV_LOCK_ORDER_CHECK
    LockOrderChecker::OnLock(this, mCategory, LockMode::kExclusive, false);
#endif
    if (!mWord.TryLock()) LockSlow();
    detail::ReportLock(this, mCategory, LockEvent::kAcquired);
  }
  bool TryLock() KOV_TSA(try_acquire_capability(true)) {
    const bool taken = mWord.TryLock();
    if (taken) {
#if KOV_LOCK_ORDER_CHECK
      LockOrderChecker::OnTryLocked(this, mCategory, LockMode::kExclusive, false, false);
#endif
      detail::ReportLock(this, mCategory, LockEvent::kAcquired);
    }
    return taken;
  }
  void Unlock() KOV_RELEASE() {
    detail::ReportLock(this, mCategory, LockEvent::kReleased);
#if KOV_LOCK_ORDER_CHECK
    LockOrderChecker::OnUnlock(this);
#endif
    mWord.Unlock();
  }
  // Tells the analysis that the calling thread holds the lock where it
  // cannot see the holding; checks nothing at run time.
  void AssertHeld() const KOV_ASSERT_CAPABILITY(this) {}
  EnumZunLockStackCategory GetCategory() const { return mCategory; }
  // Whether some thread holds the lock at this moment, for a look at what
  // it guards without taking it: false means that the last holder is done
  // and everything it did before its Unlock is seen by the caller.
  bool IsHeld() const { return mWord.IsHeld(); }

 private:
  // Spins, then sleeps on the word until it is handed free.
  void LockSlow();

  LockWord mWord;
  const EnumZunLockStackCategory mCategory;
};

std::unique_ptr<PlainCriticalSection> CreatePlainCriticalSection(EnumZunLockStackCategory category);

// Holds a plain critical section for its scope.
class KOV_SCOPED_CAPABILITY SmartPlainCSLock {
 public:
  explicit SmartPlainCSLock(PlainCriticalSection& cs) KOV_ACQUIRE(cs) : mCs(cs) { mCs.Lock(); }
  explicit SmartPlainCSLock(PlainCriticalSection* cs) KOV_ACQUIRE(cs) : mCs(*cs) { mCs.Lock(); }
  ~SmartPlainCSLock() KOV_RELEASE() { mCs.Unlock(); }
  SmartPlainCSLock(const SmartPlainCSLock&) = delete;
  SmartPlainCSLock& operator=(const SmartPlainCSLock&) = delete;

 private:
  PlainCriticalSection& mCs;
};

}  // namespace QSynch
