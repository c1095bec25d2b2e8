#pragma once
// KovHashBucket: one bucket of the job hash table: the head of a singly
// linked chain of KovHashItem elements, newest first, the lock (lock-stack
// category 456) that guards it, and room for one element of the chain.
//
// A bucket is one cache line: the lock, the head and the element in the
// bucket's own room are reached with one miss, and threads working on
// neighbouring buckets do not share a line. With the table sized to its jobs
// most chains hold one element, so a lookup that hits reaches the job with
// one miss for the bucket and one for the job. Elements beyond the first
// live on the heap; which element sits in the room does not matter to the
// chain (the room is simply taken by the first element made while it is
// free).
//
// Thread safety: mLock guards mpHead, the room and every element of the
// chain; MakeItem and DestroyItem are called with it held (the table's
// destructor excepted). The table takes at most one bucket lock at a time.
// The lock is not re-entrant: nothing done under it may take it again.
//
// Ownership: the bucket makes and destroys the elements of its chain; the
// table decides when (it frees the chain on Reset and destruction).

#include <cstddef>
#include <memory>

#include "QSynch/AtomicLong.h"
#include "QSynch/PlainCriticalSection.h"
#include "jobs/KovHashItem.h"

class KovJob;

class alignas(64) KovHashBucket {
 public:
  static constexpr int32_t kLockCategory = 456;

  // Destroys an element through the bucket that made it.
  class ItemDestroyer {
   public:
    explicit ItemDestroyer(KovHashBucket* bucket = nullptr) : mpBucket(bucket) {}
    void operator()(KovHashItem* item) const noexcept { mpBucket->DestroyItem(item); }

   private:
    KovHashBucket* mpBucket;
  };
  // An element unlinked from the chain, destroyed (giving back its job's
  // reference if it still holds one) when it goes. Must go while the lock
  // is held.
  using ItemPtr = std::unique_ptr<KovHashItem, ItemDestroyer>;

  KovHashBucket();
  KovHashBucket(const KovHashBucket&) = delete;
  KovHashBucket& operator=(const KovHashBucket&) = delete;

  QSynch::PlainCriticalSection& GetLock() KOV_RETURN_CAPABILITY(mLock) { return mLock; }

  // Makes an element {job, next, key}, taking a reference on the job unless
  // it is null: in the bucket's room when that is free, otherwise on the
  // heap. Null when no element can be made; an exception of AddRef leaves
  // nothing made.
  KovHashItem* MakeItem(KovJob* job, KovHashItem* next, const QSynch::AtomicLong& key);
  // Destroys an element MakeItem made, giving back the job's reference if
  // the element still holds it.
  void DestroyItem(KovHashItem* item) noexcept;
  // Unlinks the first element whose key equals `key` (see
  // KovHashItem::UnlinkFromList); empty when there is none.
  ItemPtr Unlink(int32_t key) KOV_REQUIRES(mLock) { return ItemPtr(KovHashItem::UnlinkFromList(mpHead, key), ItemDestroyer(this)); }
  // Frees the whole chain (KovHashItem::FreeList) and leaves the bucket
  // empty; the head is cleared first. With mLock held, or from the table's
  // destructor, when no other thread can reach the bucket.
  void FreeChain() KOV_REQUIRES(mLock);

  // Guarded by mLock (the table's destructor excepted).
  KovHashItem* mpHead KOV_GUARDED_BY(mLock) = nullptr;

 private:
  KovHashItem* Room() { return reinterpret_cast<KovHashItem*>(mRoom); }

  QSynch::PlainCriticalSection mLock;  // set at construction
  bool mRoomTaken = false;             // guarded by mLock
  alignas(KovHashItem) std::byte mRoom[sizeof(KovHashItem)];
};

static_assert(sizeof(KovHashBucket) == 64, "a bucket is one cache line");
