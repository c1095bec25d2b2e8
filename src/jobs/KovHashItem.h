#pragma once
// KovHashItem: one element of a bucket chain of the job hash table
// (KovHashTable): a job, the key it was added under, and the next element.
//
// Ownership: an element holds one reference on its job, taken when the
// element is made and given back by ReleaseJob (or, as a last resort, by the
// destructor). A chain is owned through its head (KovHashBucket::mpHead);
// deleting an element never touches its successor.
//
// Thread safety: none of its own. Every element is guarded by the lock of the
// bucket whose chain holds it; the table's destructor is the one user that
// needs no lock.

#include <cstdint>
#include <memory>

#include "QSynch/AtomicLong.h"

class KovJob;

class KovHashItem {
 public:
  // Takes a reference on `job` unless it is null.
  KovHashItem(KovJob* job, KovHashItem* next, const QSynch::AtomicLong& key);
  // Gives the job's reference back if ReleaseJob has not done it.
  ~KovHashItem();
  KovHashItem(const KovHashItem&) = delete;
  KovHashItem& operator=(const KovHashItem&) = delete;

  KovJob* GetJob() const { return mpJob; }
  KovHashItem* GetNext() const { return mpNext; }
  void SetNext(KovHashItem* next) { mpNext = next; }
  int32_t GetKey() const { return mKey.Get(); }

  // Gives the job's reference back now (the job library may throw here) and
  // sets the job to null, so that the reference is given back only once.
  void ReleaseJob();

  // The first element from this one on whose key equals `key`, or null.
  KovHashItem* FindInList(int32_t key) {
    for (KovHashItem* item = this; item != nullptr; item = item->mpNext) {
      if (item->mKey.Get() == key) return item;
    }
    return nullptr;
  }

  // Unlinks the first element of the chain starting at `head` whose key
  // equals `key`; `head` is updated in place when the head itself goes.
  // The unlinked element (or null) is handed to the caller, who gives its
  // job back: the chain is consistent before any job is released.
  static std::unique_ptr<KovHashItem> UnlinkFromList(KovHashItem*& head, int32_t key);

  // Deletes the chain starting at `head`, giving every job back, and logs
  // the former head's address. Every element is freed even when releasing a
  // job throws; the first such exception is passed on afterwards. Returns
  // true.
  static bool FreeList(KovHashItem* head);

 private:
  KovJob* mpJob;
  KovHashItem* mpNext;
  QSynch::AtomicLong mKey;
};
