#pragma once
// KovBasicQ: the command queue of a command PU. One first-in-first-out list
// of entries under one lock, with a counting semaphore that holds one count
// per waiting entry, so that workers sleep on the semaphore, not on the lock.
//
// An entry is made waiting by Enqueue; GetNext hands out the oldest waiting
// entry's item and marks the entry taken in place (mark 0); the taker then
// removes it with Dequeue or makes it waiting again, in its old place, with
// PutBack. DequeueWaiting removes an entry that still waits. Taken entries
// stay in the list, so the size, the trace and the duplicate check include
// the items being run. An item is never in the list twice: a second Enqueue
// of an item that is already queued (waiting or taken) logs it, dumps the
// call stack and changes nothing.
//
// The list also has a running part in front of the waiting part, kept for
// the queue family's interface; no operation of this queue moves an entry
// there (takers mark entries in place), so it is always empty, mNextWaiting
// is always mList and mExecuting always 0.
//
// Look-ups of an item are by identity through an index (item -> entry), so
// Enqueue, Dequeue, DequeueWaiting, PutBack and WithdrawWaiting cost the same
// whatever the length of the queue; the look-ups by id walk the list.
//
// Ownership: each entry holds one reference on its item (AddRef when made,
// Release when destroyed); the queue never deletes an item. An item handed
// out by GetNext, GetById or GetWaitingById carries a new reference for the
// caller.
//
// Thread safety: every operation may be called from any thread. mpQLock
// (category 36, re-entrant) guards the list, the index and the counters;
// GetName, GetQParam and SetQParam take no lock. GetNext waits on the
// semaphore before it takes the lock; counts are only released under the
// lock. Calls into items (GetId, GetInfo, AddRef, Release) happen under the
// lock, except the caller's AddRef in GetNext.
//
// T must offer GetId(), AddRef(), Release() and GetInfo(I*).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QSynch/CriticalSection.h"
#include "QSynch/ThreadAnnotations.h"
#include "command/KovSubQ.h"
#include "command/KovWaitingCount.h"

template <class T, class I>
class KovBasicQ : public KovSubQ<T, I> {
 public:
  static constexpr int32_t kMaxWaitingCount = 1000000;  // most waiting counts at once

  // A null name gives the empty name. `maxSize` bounds the number of entries.
  KovBasicQ(const char16_t* name, int maxSize, int qParam);
  ~KovBasicQ() override;

  // The interface of the queue family.
  [[nodiscard]] int Enqueue(T* item, int unused) override;
  bool ReservedQuery(uintptr_t value) override;
  bool ReservedCheck(uintptr_t value) override;
  [[nodiscard]] bool CollectInfo(I* infos, int capacity, int* pCount) override;
  int GetSize() override;
  std::u16string GetName() override { return mName; }
  bool IsBasicQ() override { return true; }
  int16_t FindById(int id, KovSubQ<T, I>** ppQueue) override;
  int16_t Find(T* item, KovSubQ<T, I>** ppQueue) override;
  T* GetById(int id, KovSubQ<T, I>** ppQueue) override;
  T* GetWaitingById(int id, KovSubQ<T, I>** ppQueue) override;
  int GetQParam() override { return mQParam.load(std::memory_order_relaxed); }
  bool SetQParam(int value) override {
    mQParam.store(value, std::memory_order_relaxed);
    return true;
  }

  // Hands out the oldest waiting item, waiting at most `waitMs` milliseconds
  // (-1: without limit) for one. KovQ_Success (the item carries a reference
  // for the caller) or KovQ_Empty (the output is not written).
  [[nodiscard]] int GetNext(T** ppItem, int waitMs) { return GetNext(ppItem, waitMs, nullptr); }
  // As GetNext, but gives up (KovQ_Empty) once `*pAbandon` (when not null)
  // is true: a cancelled taker's flag. Whoever sets the flag calls
  // InterruptWaiters after it.
  [[nodiscard]] int GetNext(T** ppItem, int waitMs, const std::atomic<bool>* pAbandon);
  // Removes the entry of an item the caller took. KovQ_Success, KovQ_NullItem
  // or KovQ_NotFound.
  [[nodiscard]] int Dequeue(T* item, int unused);
  // Removes the entry of an item that still waits; an item that is taken is
  // left alone (KovQ_NotFound).
  [[nodiscard]] int DequeueWaiting(T* item, int unused);
  // Makes the entry of an item the caller took waiting again, in its place.
  [[nodiscard]] int PutBack(T* item, int unused);
  // As PutBack, and on success also drops the reference that GetNext gave
  // the caller, under the lock, before any other taker can get the item:
  // once the entry waits again, another taker may run and delete the item
  // at any moment, so the caller must not touch it after this call. On
  // failure the caller keeps its reference.
  [[nodiscard]] int PutBackAndRelease(T* item);
  // Logs `text`, every entry and the counters on Kernel / Processing Unit
  // Trace. The flag is accepted and ignored.
  void Trace(const std::u16string& text, bool flag);

  // Where an item is, as one step under the lock: Absent; Withdrawn (it was
  // waiting, its entry is now removed); Taken (a taker has it; left alone).
  // `*pId` receives the item's GetId, read while the entry still existed
  // (untouched when Absent), so the caller need not touch an item that may
  // be gone by then.
  enum class WithdrawResult { Absent, Withdrawn, Taken };
  WithdrawResult WithdrawWaiting(T* item, int* pId);
  // Wakes up to `count` GetNext callers that wait now or call next and find
  // nothing waiting; each returns KovQ_Empty at once (used to let cancelled
  // takers notice). Wake-ups not yet used count towards `count`.
  void WakeWaiters(int count);
  // Makes every GetNext caller asleep now look at its abandon flag; those
  // whose flag is set return KovQ_Empty, the others sleep on. Unlike
  // WakeWaiters it reaches exactly the takers meant: a count released to
  // wake one taker may be taken by another.
  void InterruptWaiters() { mpWaitingCount->WakeSleepers(); }
  // Number of waiting (not taken) entries.
  int GetWaitingCount();
  // Hands out the oldest taken entry's item (with a reference for the
  // caller) for a queue whose takers are all gone; the entry stays taken.
  // KovQ_Success or KovQ_Empty.
  [[nodiscard]] int GetNextTaken(T** ppItem);

 private:
  struct JobNode {
    T* mJob;
    JobNode* mNext;
    JobNode* mPrev;
    int mMark;            // -1 waiting, 0 or more taken
    uint64_t mSeq;        // order of appending
    JobNode* mHashNext;   // next entry of the same index bucket
  };
  enum class Walk { All, WaitingOnly };
  // Holds mpQLock for its scope. The queue's holds are short, so a caller
  // that finds it taken tries again for a moment before it sleeps on it.
  class KOV_SCOPED_CAPABILITY QLockHold {
   public:
    explicit QLockHold(QSynch::CriticalSection& lock) KOV_ACQUIRE(lock);
    ~QLockHold() KOV_RELEASE();
    QLockHold(const QLockHold&) = delete;
    QLockHold& operator=(const QLockHold&) = delete;

   private:
    QSynch::CriticalSection& mLock;
  };

  // With mpQLock held: removes `node` from the list and the index, releases
  // its item and decreases mSize. The entry is freed by the caller, after
  // the lock is released.
  [[nodiscard]] std::unique_ptr<JobNode> UnlinkNoLock(JobNode* node) KOV_REQUIRES(mpQLock);
  // The index: item -> entry, chained through JobNode::mHashNext in a
  // power-of-two bucket table that doubles when it holds as many entries as
  // buckets. With mpQLock held.
  JobNode* FindNoLock(T* item) const KOV_REQUIRES(mpQLock);
  void IndexInsertNoLock(JobNode* node) KOV_REQUIRES(mpQLock);
  void IndexEraseNoLock(JobNode* node) KOV_REQUIRES(mpQLock);
  size_t BucketOfNoLock(const T* item) const KOV_REQUIRES(mpQLock);
  // With mpQLock held: the first waiting entry at or after `from`, or null.
  JobNode* FirstWaitingFromNoLock(JobNode* from) const KOV_REQUIRES(mpQLock);
  // With mpQLock held: a waiting entry stops waiting (mWaiting, its count).
  void StopWaitingNoLock(JobNode* node) KOV_REQUIRES(mpQLock);
  T* GetByIdImpl(int id, KovSubQ<T, I>** ppQueue, Walk walk);
  // PutBack, dropping the caller's reference under the lock on success
  // when `releaseCaller` is set.
  int PutBackImpl(T* item, bool releaseCaller);

  // Guarded by mpQLock.
  JobNode* mList KOV_GUARDED_BY(mpQLock) = nullptr;
  JobNode* mLast KOV_GUARDED_BY(mpQLock) = nullptr;
  JobNode* mNextWaiting KOV_GUARDED_BY(mpQLock) = nullptr;
  int mSize KOV_GUARDED_BY(mpQLock) = 0;
  int mExecuting KOV_GUARDED_BY(mpQLock) = 0;
  int mWaiting KOV_GUARDED_BY(mpQLock) = 0;
  // The first entry whose mark is -1, or null.
  JobNode* mpFirstWaiting KOV_GUARDED_BY(mpQLock) = nullptr;
  // Counts without a waiting entry: counts that GetNext callers took for
  // entries removed before those callers reached the lock, and counts
  // released by WakeWaiters. The counts in the semaphore plus the counts held
  // by callers on their way to the lock always equal mWaiting plus this
  // debt; a caller that reaches the lock and finds no waiting entry settles
  // one count of it.
  int mCountDebt KOV_GUARDED_BY(mpQLock) = 0;
  uint64_t mNextSeq KOV_GUARDED_BY(mpQLock) = 0;
  std::vector<JobNode*> mBuckets KOV_GUARDED_BY(mpQLock);

  // Set at construction.
  const std::unique_ptr<QSynch::CriticalSection> mpQLock;
  const std::unique_ptr<KovWaitingCount> mpWaitingCount;
  const int mMaxSize;
  const std::u16string mName;
  std::atomic<int> mQParam;  // only stored and returned; no lock
};
