#include "jobs/KovHashTable.h"

#include <algorithm>
#include <istream>
#include <new>
#include <ostream>
#include <utility>

#include "KovJob.h"
#include "QBase/Message.h"
#include "frame/KovExceptionLog.h"
#include "frame/KovLog.h"

namespace {

uint32_t CappedBitCount(uint32_t b) { return std::min(b, KovHashTable::kMaxIndexBitCount); }

const std::u16string kClassName = u"KovHashTable";

}  // namespace

KovHashTable::KovHashTable(uint32_t mask, uint32_t indexBitCount, const QSynch::AtomicLong& initialJobId)
    : mNextJobId(initialJobId),
      mBucketCount(1u << CappedBitCount(indexBitCount)),
      mIndexBitCount(CappedBitCount(indexBitCount)),
      mpBuckets(std::make_unique<KovHashBucket[]>(mBucketCount)),
      mIndexMask(mask & (mBucketCount - 1)),
      mItemCount(0) {
  KOV_LOG_MESSAGE(JobTraceRouter,
                  _T("KovHashTable::KovHashTable: Creating a new hash table with IndexBitCount:%1, and %2 HashBuckets."),
                  << KovFormat::Dec << mIndexBitCount << mBucketCount);
}

KovHashTable::~KovHashTable() {
  for (uint32_t i = 0; i < mBucketCount; ++i) {
    if (KovHashItem* chain = std::exchange(mpBuckets[i].mpHead, nullptr)) {
      try {
        KovHashItem::FreeList(chain);
      } catch (...) {
        // A destructor has nobody to report to; every element is freed all
        // the same (FreeList goes on past a failing release).
      }
    }
  }
}

bool KovHashTable::Add(KovJob* job, const QSynch::AtomicLong& key) {
  return AddUnlimited(job, key, nullptr) == AddOutcome::kAdded;
}

KovHashTable::AddOutcome KovHashTable::AddUnlimited(KovJob* job, const QSynch::AtomicLong& key,
                                                    const LockedStep& whileLinked) {
  std::unique_ptr<KovHashItem> element(new (std::nothrow) KovHashItem(job, nullptr, key));
  if (!element) return AddOutcome::kNoElement;
  if (!LinkElement(element, whileLinked)) return AddOutcome::kKeyPresent;  // `element` gives its reference back
  ++mItemCount;
  return AddOutcome::kAdded;
}

KovHashTable::AddOutcome KovHashTable::AddWithinLimit(KovJob* job, const QSynch::AtomicLong& key, int32_t limit,
                                                      const LockedStep& whileLinked) {
  if (limit < 0) return AddUnlimited(job, key, whileLinked);
  // Reserve the place in the count first: the count never passes the
  // limit, whatever other adds run at the same time.
  int32_t seen = mItemCount.Get();
  for (;;) {
    if (seen >= limit) return AddOutcome::kLimitReached;
    const int32_t before = mItemCount.CompareExchange(seen + 1, seen);
    if (before == seen) break;
    seen = before;
  }
  AddOutcome outcome = AddOutcome::kAdded;
  try {
    std::unique_ptr<KovHashItem> element(new (std::nothrow) KovHashItem(job, nullptr, key));
    if (!element) {
      outcome = AddOutcome::kNoElement;
    } else if (!LinkElement(element, whileLinked)) {
      outcome = AddOutcome::kKeyPresent;
    }
  } catch (...) {
    --mItemCount;
    throw;
  }
  if (outcome != AddOutcome::kAdded) --mItemCount;
  return outcome;
}

bool KovHashTable::LinkElement(std::unique_ptr<KovHashItem>& element, const LockedStep& whileLinked) {
  const int32_t key = element->GetKey();
  KovHashBucket& bucket = mpBuckets[IndexOf(key)];
  QSynch::SmartCSLock lock(bucket.GetLock());
  if (bucket.mpHead != nullptr && bucket.mpHead->FindInList(key) != nullptr) return false;
  KovJob* job = element->GetJob();
  element->SetNext(bucket.mpHead);
  bucket.mpHead = element.release();
  if (whileLinked) {
    try {
      whileLinked(job);
    } catch (...) {
      // Not added after all: the element leaves the chain again and gives
      // its reference back on the way out.
      element = KovHashItem::UnlinkFromList(bucket.mpHead, key);
      throw;
    }
  }
  return true;
}

KovJob* KovHashTable::Find(const QSynch::AtomicLong& key) {
  const int32_t k = key.Get();
  KovJob* found = nullptr;
  try {
    KovHashBucket& bucket = mpBuckets[IndexOf(k)];
    QSynch::SmartCSLock lock(bucket.GetLock());
    if (bucket.mpHead != nullptr) {
      if (KovHashItem* item = bucket.mpHead->FindInList(k); item != nullptr && item->GetJob() != nullptr) {
        item->GetJob()->AddRef();
        // Handed out only once the caller's reference is taken.
        found = item->GetJob();
      }
    }
  } catch (const QBase::Message& e) {
    QKovJobExec::LogExceptionCaught(kClassName, u"Find", e);
  } catch (...) {
    QKovJobExec::LogUnknownExceptionCaught(kClassName, u"Find");
    throw;
  }
  return found;
}

HRESULT KovHashTable::Remove(const QSynch::AtomicLong& key, const LockedStep& whileUnlinked) {
  const int32_t k = key.Get();
  HRESULT result = S_FALSE;
  try {
    KovHashBucket& bucket = mpBuckets[IndexOf(k)];
    QSynch::SmartCSLock lock(bucket.GetLock());
    if (std::unique_ptr<KovHashItem> gone = KovHashItem::UnlinkFromList(bucket.mpHead, k)) {
      --mItemCount;
      result = S_OK;
      if (whileUnlinked) whileUnlinked(gone->GetJob());
      gone->ReleaseJob();
    }
  } catch (const QBase::Message& e) {
    QKovJobExec::LogExceptionCaught(kClassName, u"Remove", e);
  } catch (...) {
    QKovJobExec::LogUnknownExceptionCaught(kClassName, u"Remove");
    throw;
  }
  return result;
}

bool KovHashTable::Reset() {
  KOV_LOG_MESSAGE(JobTraceRouter, _T("KovHashTable::Reset: Resetting hash table. %1 items being reset."),
                  << KovFormat::Dec << mBucketCount);
  for (uint32_t i = 0; i < mBucketCount; ++i) {
    try {
      KovHashBucket& bucket = mpBuckets[i];
      QSynch::SmartCSLock lock(bucket.GetLock());
      if (bucket.mpHead != nullptr) {
        // Detach and count the chain first, so that the bucket and the count
        // are right even if releasing a job throws.
        KovHashItem* chain = std::exchange(bucket.mpHead, nullptr);
        int32_t n = 0;
        for (KovHashItem* item = chain; item != nullptr; item = item->GetNext()) ++n;
        mItemCount.Add(-n);
        KovHashItem::FreeList(chain);
      }
    } catch (const QBase::Message& e) {
      QKovJobExec::LogExceptionCaught(kClassName, u"Reset", e);
    } catch (...) {
      QKovJobExec::LogUnknownExceptionCaught(kClassName, u"Reset");
      throw;
    }
  }
  return true;
}

bool KovHashTable::Backup(std::ostream&) { return true; }

void KovHashTable::Restore(std::istream&, bool&, bool&) {}
