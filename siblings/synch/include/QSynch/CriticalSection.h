#pragma once
// A re-entrant mutual-exclusion lock with its lock-stack category. The owning
// thread may take it again; it is free once every Lock has its Unlock.
// Use it through SmartCSLock.

#include <memory>
#include <mutex>

#include "QSynch/LockCategory.h"
#include "QSynch/LockObserver.h"
#include "QSynch/ThreadAnnotations.h"

namespace QSynch {

class KOV_CAPABILITY("mutex") CriticalSection {
 public:
  explicit CriticalSection(EnumZunLockStackCategory category) : mCategory(category) {}
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Lock() KOV_ACQUIRE() {
    mMutex.lock();
    detail::ReportLock(this, mCategory, LockEvent::kAcquired);
  }
  bool TryLock() KOV_TSA(try_acquire_capability(true)) {
    if (!mMutex.try_lock()) return false;
    detail::ReportLock(this, mCategory, LockEvent::kAcquired);
    return true;
  }
  void Unlock() KOV_RELEASE() {
    detail::ReportLock(this, mCategory, LockEvent::kReleased);
    mMutex.unlock();
  }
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
