/*
 * Places elements in the bucket's own room or on the heap, and detaches them from the chain before
 * their jobs are released.
 */
#include "jobs/KovHashBucket.h"

#include <new>

KovHashBucket::KovHashBucket() : mLock(QSynch::LockCategory(kLockCategory)) {}

KovHashItem* KovHashBucket::MakeItem(KovJob* job, KovHashItem* next, const QSynch::AtomicLong& key) {
  if (!mRoomTaken) {
    KovHashItem* item = new (mRoom) KovHashItem(job, next, key);  // an exception leaves the room free
    mRoomTaken = true;
    return item;
  }
  return new (std::nothrow) KovHashItem(job, next, key);
}

void KovHashBucket::DestroyItem(KovHashItem* item) noexcept {
  if (item == nullptr) return;
  // Only the room has this address, so the comparison picks out the element that must not reach
  // delete.
  if (item == Room()) {
    item->~KovHashItem();
    mRoomTaken = false;
  } else {
    delete item;
  }
}

KovHashBucket::ItemPtr KovHashBucket::Unlink(int32_t key) {
  KovHashItem* head = GetHead();
  KovHashItem* gone = KovHashItem::UnlinkFromList(head, key);
  // UnlinkFromList edits a local copy of the head; removing the first element takes effect only
  // here.
  if (gone != nullptr) SetHead(head);
  return ItemPtr(gone, ItemDestroyer(this));
}

void KovHashBucket::FreeChain() {
  if (KovHashItem* chain = GetHead()) {
    SetHead(nullptr);
    KovHashItem::FreeList(chain, [this](KovHashItem* item) { DestroyItem(item); });
  }
}
