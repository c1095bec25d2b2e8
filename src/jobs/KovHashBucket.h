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
// Thread safety: mLock guards the head, the room and every element of the
// chain; SetHead, MakeItem, DestroyItem, Unlink and FreeChain are called
// with it held (the table's destructor excepted), and so is GetHead when
// the chain is to be read. Without the lock, IsEmptyAndIdle tells whether
// the bucket held no element and nobody held its lock at the moment it
// looked: the last change to the bucket is then complete, with every job
// reference it gave back, so a lookup of a key in such a bucket needs
// neither the lock nor a write to its cache line. The
// table takes at most one bucket lock at a time. The lock is not
// re-entrant: nothing done under it may take it again.
//
// Ownership: the bucket makes and destroys the elements of its chain; the
// table decides when (it frees the chain on Reset and destruction).

#include <atomic>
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
  ItemPtr Unlink(int32_t key) KOV_REQUIRES(mLock);
  // Frees the whole chain (KovHashItem::FreeList) and leaves the bucket
  // empty; the head is cleared first. With mLock held, or from the table's
  // destructor, when no other thread can reach the bucket.
  void FreeChain() KOV_REQUIRES(mLock);

  // The first element of the chain, null when the bucket is empty.
  KovHashItem* GetHead() const { return mpHead.load(std::memory_order_acquire); }
  void SetHead(KovHashItem* head) KOV_REQUIRES(mLock) { mpHead.store(head, std::memory_order_release); }
  // May be asked without the lock; see the class comment. The head is read
  // first: a head cleared by a holder is seen with that holder's lock held
  // or already given back.
  bool IsEmptyAndIdle() const { return GetHead() == nullptr && !mLock.IsHeld(); }

 private:
  KovHashItem* Room() { return reinterpret_cast<KovHashItem*>(mRoom); }

  // Written under mLock only; atomic so that IsEmptyAndIdle may look
  // without it.
  std::atomic<KovHashItem*> mpHead{nullptr};
  QSynch::PlainCriticalSection mLock;  // set at construction
  bool mRoomTaken = false;             // guarded by mLock
  alignas(KovHashItem) std::byte mRoom[sizeof(KovHashItem)];
};

static_assert(sizeof(KovHashBucket) == 64, "a bucket is one cache line");
