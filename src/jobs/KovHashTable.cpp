#include "jobs/KovHashTable.h"

#include <algorithm>
#include <istream>
#include <new>
#include <ostream>
#include <utility>

#include "QBase/Message.h"
#include "QJob/KovJob.h"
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
      mIndexMask(mask & (mBucketCount - 1)) {
  KOV_LOG_MESSAGE(JobTraceRouter,
                  _T("KovHashTable::KovHashTable: Creating a new hash table with IndexBitCount:%1, and %2 HashBuckets."),
                  << KovFormat::Dec << mIndexBitCount << mBucketCount);
}

KovHashTable::~KovHashTable() {
  for (uint32_t i = 0; i < mBucketCount; ++i) {
    try {
      mpBuckets[i].FreeChain();
    } catch (...) {
      // A destructor has nobody to report to; every element is freed all
      // the same (FreeList goes on past a failing release).
    }
  }
}

bool KovHashTable::Add(KovJob* job, const QSynch::AtomicLong& key) {
  return AddWithinLimit(job, key, -1) == AddOutcome::kAdded;
}

KovHashTable::AddOutcome KovHashTable::AddWithinLimit(KovJob* job, const QSynch::AtomicLong& key, int32_t limit,
                                                      const LockedStep& whileLinked) {
  // The place in the count first: the count never passes the limit,
  // whatever other adds run at the same time.
  if (!mItemCount.Reserve(limit)) return AddOutcome::kLimitReached;
  AddOutcome outcome;
  try {
    outcome = LinkElement(job, key, whileLinked);
  } catch (...) {
    mItemCount.Release();
    throw;
  }
  if (outcome != AddOutcome::kAdded) mItemCount.Release();
  return outcome;
}

KovHashTable::AddOutcome KovHashTable::LinkElement(KovJob* job, const QSynch::AtomicLong& key,
                                                   const LockedStep& whileLinked) {
  const int32_t k = key.Get();
  KovHashBucket& bucket = mpBuckets[IndexOf(k)];
  QSynch::SmartPlainCSLock lock(bucket.GetLock());
  KovHashItem* const head = bucket.GetHead();
  if (head != nullptr && head->FindInList(k) != nullptr) return AddOutcome::kKeyPresent;
  // The element takes the job's reference only now: a refused add never
  // touches the job.
  KovHashItem* element = bucket.MakeItem(job, head, key);
  if (element == nullptr) return AddOutcome::kNoElement;
  bucket.SetHead(element);
  if (whileLinked) {
    try {
      whileLinked(job);
    } catch (...) {
      // Not added after all: the element leaves the chain again and gives
      // its reference back.
      (void)bucket.Unlink(k);
      throw;
    }
  }
  return AddOutcome::kAdded;
}

KovJob* KovHashTable::Find(const QSynch::AtomicLong& key) {
  const int32_t k = key.Get();
  KovJob* found = nullptr;
  try {
    KovHashBucket& bucket = mpBuckets[IndexOf(k)];
    // A key is absent from an empty bucket: no lock is needed to say so.
    if (bucket.IsEmptyAndIdle()) return nullptr;
    QSynch::SmartPlainCSLock lock(bucket.GetLock());
    if (KovHashItem* head = bucket.GetHead(); head != nullptr) {
      if (KovHashItem* item = head->FindInList(k); item != nullptr && item->GetJob() != nullptr) {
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
    if (bucket.IsEmptyAndIdle()) return S_FALSE;  // absent, as Find
    QSynch::SmartPlainCSLock lock(bucket.GetLock());
    if (KovHashBucket::ItemPtr gone = bucket.Unlink(k)) {
      mItemCount.Release();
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
      if (bucket.IsEmptyAndIdle()) continue;  // nothing to reset at this moment
      QSynch::SmartPlainCSLock lock(bucket.GetLock());
      if (KovHashItem* head = bucket.GetHead(); head != nullptr) {
        // Count the chain out first, so that the count is right even if
        // releasing a job throws.
        int32_t n = 0;
        for (KovHashItem* item = head; item != nullptr; item = item->GetNext()) ++n;
        mItemCount.Release(n);
        bucket.FreeChain();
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
