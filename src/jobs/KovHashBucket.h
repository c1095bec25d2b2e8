#pragma once
// KovHashBucket: one bucket of the job hash table: the head of a singly
// linked chain of KovHashItem elements, newest first, and the critical
// section (lock-stack category 456) that guards it.
//
// Thread safety: mpLock guards mpHead and every element of the chain. The
// table takes at most one bucket lock at a time and calls out only to the
// job library's AddRef and Release while holding it.
//
// Ownership: the bucket owns its lock; the chain is owned by the table
// (KovHashTable frees it on Reset and destruction).

#include <memory>

#include "QSynch/CriticalSection.h"
#include "jobs/KovHashItem.h"

class KovHashBucket {
 public:
  static constexpr int32_t kLockCategory = 456;

  KovHashBucket();
  KovHashBucket(const KovHashBucket&) = delete;
  KovHashBucket& operator=(const KovHashBucket&) = delete;

  QSynch::CriticalSection& GetLock() const { return *mpLock; }

  // Guarded by mpLock (the table's destructor excepted).
  KovHashItem* mpHead = nullptr;

 private:
  // Set at construction.
  const std::unique_ptr<QSynch::CriticalSection> mpLock;
};
