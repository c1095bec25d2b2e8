#pragma once
// KovHashItem: one element of a bucket chain of the job hash table
// (KovHashTable): a job, the key it was added under, and the next element.
//
// Ownership: an element holds one reference on its job, taken when the
// element is made and given back by ReleaseJob (or, as a last resort, by the
// destructor). A chain is owned through its head (KovHashBucket::GetHead);
// its elements are made and destroyed by their bucket (KovHashBucket::
// MakeItem), which keeps one of them in its own cache line. Destroying an
// element never touches its successor.
//
// Thread safety: none of its own. Every element is guarded by the lock of the
// bucket whose chain holds it; the table's destructor is the one user that
// needs no lock.

#include <cstdint>
#include <exception>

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
  // job back and destroys it through its bucket: the chain is consistent
  // before any job is released.
  static KovHashItem* UnlinkFromList(KovHashItem*& head, int32_t key);

  // Frees the chain starting at `head`: gives every job back, hands each
  // element to `destroy` (which must not throw) and logs the former head's
  // address. Every element is destroyed even when releasing a job throws;
  // the first such exception is passed on afterwards. Returns true.
  template <class Destroy>
  static bool FreeList(KovHashItem* head, Destroy&& destroy) {
    const void* const formerHead = head;
    std::exception_ptr firstFailure;
    while (head != nullptr) {
      KovHashItem* item = head;
      head = item->mpNext;
      try {
        item->ReleaseJob();
      } catch (...) {
        if (!firstFailure) firstFailure = std::current_exception();
      }
      destroy(item);
    }
    LogFreeList(formerHead);
    if (firstFailure) std::rethrow_exception(firstFailure);
    return true;
  }

 private:
  static void LogFreeList(const void* formerHead);

  KovJob* mpJob;
  KovHashItem* mpNext;
  QSynch::AtomicLong mKey;
};
