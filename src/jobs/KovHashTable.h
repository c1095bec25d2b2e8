#pragma once
// KovHashTable: the live jobs of the job manager, keyed by job id, and the
// counter from which the manager draws new job ids.
//
// A fixed array of 2^b buckets (b = the index bit count, at most 20) chosen
// at construction; no rehashing. The bucket of an id is its low b bits (the
// id's 32-bit two's-complement value ANDed with the mask). Each bucket is a
// chain, newest first, with its own critical section (not re-entrant), so
// work on different buckets never waits on one lock. Keys are unique across
// the table.
//
// Ownership: each element holds one reference on its job; Find hands the
// caller a reference of its own, which the caller gives back with
// KovJob::Release. The job manager owns exactly one table.
//
// Thread safety: every operation except the destructor may be called from
// any thread at any time. An operation holds at most one bucket lock at a
// time and, while holding it, calls out only to KovJob::AddRef,
// KovJob::Release, the LockedStep its caller gave and the visitor of
// VisitBucket; none of them may call back into the table. mNextJobId and
// the item count are atomic; the count is kept in shards (KovHashItemCount)
// so that adds and removes on different threads do not write one cache
// line. A Find or Remove whose bucket is empty and not locked, and a walk
// passing such a bucket, answer without its lock: the bucket was empty at
// that moment, and whatever emptied it is done, its references given back.
// Walks of the whole table (VisitBucket, bucket by bucket) see each bucket
// as of the moment they visit it, not a snapshot of the table. The owner guarantees that no other thread uses the table
// while it is destroyed.
//
// Failures: Find, Remove and Reset log a QBase::Message thrown by the job
// library (KOV_EXCEPTION_CAUGHT, Kernel / Error) and go on; any other
// exception is logged (KOV_UNKNOWN_EXCEPTION_CAUGHT, Kernel / Fatal) and
// passed on; the same goes for a LockedStep of Remove. Add has no handler.
// The bucket lock is released on every path, and a chain is always
// consistent before a job is released.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>

#include "QCom/Com.h"
#include "QSynch/AtomicLong.h"
#include "jobs/KovHashBucket.h"
#include "jobs/KovHashItemCount.h"

class KovJob;

class KovHashTable {
 public:
  static constexpr uint32_t kMaxIndexBitCount = 20;

  // What AddWithinLimit did.
  enum class AddOutcome { kAdded, kKeyPresent, kLimitReached, kNoElement };
  // A step that runs under the bucket's lock together with a link or an
  // unlink, with the job concerned, so that no other operation on the key
  // comes between the two: the job manager keeps a job's time-out in step
  // with the job this way. It may take job references and call the timer;
  // it must not call back into the table.
  using LockedStep = std::function<void(KovJob*)>;

  // `mask` is ANDed with an id to give its bucket; it is narrowed to the
  // bucket count so that an index never leaves the array. `indexBitCount`
  // is lowered to 20 when larger. Logs the geometry on Kernel / Job Trace.
  KovHashTable(uint32_t mask, uint32_t indexBitCount, const QSynch::AtomicLong& initialJobId);
  // Frees every chain (releasing every job) without taking the locks.
  ~KovHashTable();
  KovHashTable(const KovHashTable&) = delete;
  KovHashTable& operator=(const KovHashTable&) = delete;

  // Adds `job` under `key`: true when added, false when the key is present
  // (or no element could be made). The job gets the table's reference.
  [[nodiscard]] bool Add(KovJob* job, const QSynch::AtomicLong& key);
  // Add and the job limit as one step: the job is added only when the
  // number of jobs after the add does not pass `limit` (a negative limit is
  // no limit). Concurrent calls can therefore never pass the limit. The
  // place in the count is taken before the key is looked up, so a table at
  // its limit answers kLimitReached also for a key that is present.
  // `whileLinked`, when given, runs right after the link, under the lock.
  [[nodiscard]] AddOutcome AddWithinLimit(KovJob* job, const QSynch::AtomicLong& key, int32_t limit,
                                          const LockedStep& whileLinked = nullptr);
  // The job under `key` with one reference for the caller, or null.
  [[nodiscard]] KovJob* Find(const QSynch::AtomicLong& key);
  // S_OK when the element was removed (its job released), S_FALSE when no
  // element has that key. `whileUnlinked`, when given, runs under the lock
  // with the job just unlinked, before the element gives its reference back.
  [[nodiscard]] HRESULT Remove(const QSynch::AtomicLong& key, const LockedStep& whileUnlinked = nullptr);
  // Empties the table, bucket by bucket; a job added meanwhile to a bucket
  // already passed survives. Always true.
  bool Reset();

  // The number of jobs; while adds are under way it may count them already.
  int32_t GetItemCount() const { return mItemCount.Get(); }
  uint32_t GetBucketCount() const { return mBucketCount; }
  uint32_t GetIndexBitCount() const { return mIndexBitCount; }
  uint32_t GetIndexMask() const { return mIndexMask; }
  uint32_t IndexOf(int32_t key) const { return static_cast<uint32_t>(key) & mIndexMask; }
  // The job-id counter; the job manager reads, increments and replaces it.
  QSynch::AtomicLong& GetNextJobId() { return mNextJobId; }

  // The table's part of a backup stream is empty: Backup writes nothing and
  // returns true; Restore reads nothing and leaves both flags alone.
  bool Backup(std::ostream& stream);
  void Restore(std::istream& stream, bool& flag1, bool& flag2);

  // Calls `visit(KovJob*)` for each element of bucket `index`, head first,
  // holding that bucket's lock throughout; stops early when `visit` returns
  // false. `visit` may take job references (KovJob::AddRef) and read a job
  // through its getters (which take only the job's own lock); anything
  // else belongs after the walk, outside the lock. An exception of `visit`
  // passes to the caller, the lock released.
  template <class Visit>
  void VisitBucket(uint32_t index, Visit&& visit) {
    KovHashBucket& bucket = mpBuckets[index];
    if (bucket.IsEmptyAndIdle()) return;  // nothing to visit at this moment
    QSynch::SmartPlainCSLock lock(bucket.GetLock());
    for (KovHashItem* item = bucket.GetHead(); item != nullptr; item = item->GetNext()) {
      if (!visit(item->GetJob())) break;
    }
  }

 private:
  // Under the bucket's lock, makes an element for `job` in front of the
  // chain unless `key` is present, then runs `whileLinked` (when given); if
  // that throws, the element is unlinked and destroyed again and the
  // exception passed on. The place in the count is the caller's: kAdded,
  // kKeyPresent or kNoElement.
  AddOutcome LinkElement(KovJob* job, const QSynch::AtomicLong& key, const LockedStep& whileLinked);

  // The id counter is written by every id request, the count's shards by
  // adds and removes; each apart from the read-only geometry that every
  // operation reads.
  alignas(64) QSynch::AtomicLong mNextJobId;  // the last id handed out
  alignas(64) const uint32_t mBucketCount;    // 2^mIndexBitCount
  const uint32_t mIndexBitCount;   // at most kMaxIndexBitCount
  const std::unique_ptr<KovHashBucket[]> mpBuckets;
  const uint32_t mIndexMask;       // ANDed with an id to give its bucket
  KovHashItemCount mItemCount;     // elements in all chains, in shards
};
