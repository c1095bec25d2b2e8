#pragma once
// KovHashBucket: one bucket of the job hash table: the head of a singly
// linked chain of KovHashItem elements, newest first, and the critical
// section (lock-stack category 456) that guards it.
//
// Thread safety: mLock guards mpHead and every element of the chain. The
// table takes at most one bucket lock at a time and calls out only to the
// job library's AddRef and Release while holding it.
//
// Ownership: the bucket holds its lock; the chain is owned by the table
// (KovHashTable frees it on Reset and destruction).

#include "QSynch/CriticalSection.h"
#include "jobs/KovHashItem.h"

// One bucket per cache line: the lock and the head are reached together, and
// threads working on neighbouring buckets do not share a line.
class alignas(64) KovHashBucket {
 public:
  static constexpr int32_t kLockCategory = 456;

  KovHashBucket();
  KovHashBucket(const KovHashBucket&) = delete;
  KovHashBucket& operator=(const KovHashBucket&) = delete;

  QSynch::CriticalSection& GetLock() KOV_RETURN_CAPABILITY(mLock) { return mLock; }

  // Guarded by mLock (the table's destructor excepted).
  KovHashItem* mpHead KOV_GUARDED_BY(mLock) = nullptr;

 private:
  // Set at construction. Held in the bucket itself rather than beside it,
  // so that a lookup reaches the lock and the head in one cache line.
  QSynch::CriticalSection mLock;
};
