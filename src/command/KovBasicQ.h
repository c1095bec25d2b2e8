#pragma once
// KovBasicQ: the command queue of a command PU. One first-in-first-out list
// of entries, with a counting semaphore (the waiting count) that holds one
// count per waiting entry, so that workers sleep on the semaphore, not on a
// lock.
//
// An entry is made waiting by Enqueue; GetNext hands out the oldest waiting
// entry's item and marks the entry taken in place (mark 0); the taker then
// removes it with Dequeue or makes it waiting again, in its old place, with
// PutBack. DequeueWaiting removes an entry that still waits. Taken entries
// stay in the queue, so the size, the trace and the duplicate check include
// the items being run. An item is never in the queue twice: a second Enqueue
// of an item that is already queued (waiting or taken) logs it, dumps the
// call stack and changes nothing.
//
// The queue family's interface also knows a running part in front of the
// waiting part; no operation of this queue moves an entry there (takers mark
// entries in place), so it is always empty, and the trace shows mNextWaiting
// equal to mList and mExecuting 0.
//
// How the list is kept. Every entry has a place in the list, its sequence
// number, given in the order of entering. The waiting entries are linked in
// that order (the wait list); a taken entry leaves the wait list but keeps
// its number, so PutBack links it back at its place and Trace, CollectInfo
// and the look-ups by id, which see all entries, put them in list order by
// their numbers. Every entry is in the index (item -> entry), by identity,
// so Enqueue, Dequeue, DequeueWaiting, PutBack and WithdrawWaiting cost the
// same whatever the length of the queue. The index never reads an item: an
// item that is gone (a command already run and deleted) can still be looked
// up by its address.
//
// Locking. mQLock (category 36, re-entrant) guards the wait list, the
// numbering and the counts of waiting entries. The index is split into
// kStripes stripes by the item's address, each under its own lock
// (re-entrant; stripe i has category 37 + i, so that the stripes' own order
// is one of categories), which also guards the stripe's spare entries and
// its count of removals. Enqueue takes only the item's stripe lock: it checks
// for a duplicate, makes the entry and appends it to the inbox, a lock-free
// first-in-first-out list of new entries, before it releases the stripe
// lock. The inbox's entries are all newer than the wait list's. GetNext, when
// the wait list is empty, takes the inbox's oldest entry straight from it;
// every other holder of mQLock that looks at the list first moves the
// inbox's entries to the end of the wait list, in the order they were
// appended. So a host entering commands never waits for a worker's hold of
// mQLock, nor a worker for the host's, and a worker keeping up with the host
// touches each new entry once, when it takes it (with the next one's line
// already on its way), rather than walking a batch of them at once.
// Dequeue of a taken entry (a worker removing the command it ran) takes only
// the stripe lock; the other operations that find an entry through the index
// take mQLock, then the stripe lock, then drain the inbox, so that an entry
// in the index is then waiting in the wait list or taken. Operations that see
// all entries take mQLock and then every stripe lock, in stripe order.
// Lock order: mQLock before stripe locks, stripe locks in stripe order (in
// ascending category, as the lock-order check of test builds sees it); a
// failure is traced (which sees all entries) only once the failing operation
// has released its locks.
//
// The size counts every entry from the moment Enqueue admits it, inbox
// included, until it is removed; it is kept exact against the maximum size
// without a common lock: the entries admitted, less the removals counted by
// the stripes.
//
// Removed entries are kept as spares, by stripe, for later Enqueues (up to
// kMaxSpares in all), so that a queue in steady use allocates nothing: an
// entry freed on a worker's thread and made anew on the host's would cost
// two allocator round trips across threads per command.
//
// Ownership: each entry holds one reference on its item (AddRef when made,
// Release when destroyed); the queue never deletes an item. An item handed
// out by GetNext, GetById or GetWaitingById carries a new reference for the
// caller.
//
// Thread safety: every operation may be called from any thread. GetName,
// GetQParam, SetQParam and GetSize take no lock. GetNext waits on the
// waiting count before it takes mQLock. Enqueue and PutBack release their
// count just after they release their locks (a release may wake a sleeper,
// a system call that must not lengthen a hold); WakeWaiters releases under
// mQLock. Calls into items (GetId, GetInfo, AddRef, Release) happen under
// the item's stripe lock, except the caller's AddRef in GetNext, which
// follows the hand-out, and the GetId of Find, which looks the id up next.
//
// T must offer GetId(), AddRef(), Release() and GetInfo(I*).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "QSynch/CriticalSection.h"
#include "QSynch/ThreadAnnotations.h"
#include "command/KovSubQ.h"
#include "command/KovWaitingCount.h"

template <class T, class I>
class KovBasicQ : public KovSubQ<T, I> {
 public:
  static constexpr int32_t kMaxWaitingCount = 1000000;  // most waiting counts at once
  // Operations that see all entries hold every stripe lock at once: few
  // enough for lock checkers, plenty for the threads of a command PU.
  static constexpr int kStripeBits = 5;
  static constexpr int kStripes = 1 << kStripeBits;       // index stripes
  static constexpr int kMaxSpares = 1 << 16;              // most spare entries kept, in all
  // Lock-stack categories: the wait list's lock, and the first stripe's;
  // stripe i's lock has kStripeLockCategory + i. The walks over all entries
  // hold every stripe lock at once, and locks of one category give no order
  // among themselves.
  static constexpr int32_t kQLockCategory = 36;
  static constexpr int32_t kStripeLockCategory = 37;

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
    // In the wait list, the next and previous waiting entries; among the
    // spares, mNext is the next spare.
    JobNode* mNext;
    JobNode* mPrev;
    // In the inbox, the entry appended after this one: written once by that
    // entry's Enqueue, read by holders of mQLock.
    std::atomic<JobNode*> mInboxNext;
    // -1 waiting, 0 or more taken. Changed under mQLock (and the stripe
    // lock, except when GetNext takes the entry); read under either.
    std::atomic<int> mMark;
    uint64_t mSeq;  // place in the list, given when it joins the wait list
  };
  // One slot of a stripe's index: an item and its entry (both null when the
  // slot is free).
  struct IndexSlot {
    T* mKey;
    JobNode* mNode;
  };
  // Holds a lock of the queue for its scope. The queue's holds are short, so
  // a caller that finds it taken tries again for a moment before it sleeps.
  class KOV_SCOPED_CAPABILITY QLockHold {
   public:
    explicit QLockHold(QSynch::CriticalSection& lock) KOV_ACQUIRE(lock);
    ~QLockHold() KOV_RELEASE();
    QLockHold(const QLockHold&) = delete;
    QLockHold& operator=(const QLockHold&) = delete;

   private:
    QSynch::CriticalSection& mLock;
  };
  // One stripe of the index: open addressing with linear probing over a
  // power-of-two table kept at most half full, so that a look-up reads one
  // line of slots and no entry; the stripe's spare entries and its count of
  // removals. The lock is held in place, beside what it guards, and the
  // stripe has two lines of its own, so that a hold touches the stripe's
  // lines and its slots only.
  struct alignas(128) IndexStripe {
    // Stripe `index` of the queue, its lock of category
    // kStripeLockCategory + index.
    explicit IndexStripe(int index);
    QSynch::CriticalSection mLock;
    IndexSlot* mpSlots KOV_GUARDED_BY(mLock);  // 1 << mBits slots
    int mBits KOV_GUARDED_BY(mLock);
    int mCount KOV_GUARDED_BY(mLock) = 0;
    JobNode* mpSpares KOV_GUARDED_BY(mLock) = nullptr;
    int mSpareCount KOV_GUARDED_BY(mLock) = 0;
    // mpSpares as Enqueue reads it before it takes the lock: to make a new
    // entry outside the lock when there is no spare, and to start fetching
    // the spare it will take (its line was last written by the worker that
    // freed it, and taking it reads its link). Written under the lock; only
    // a hint outside it.
    std::atomic<JobNode*> mSpareHint{nullptr};
    // Entries of this stripe removed since construction: written under the
    // lock, read by anyone.
    std::atomic<int64_t> mRemoved{0};
    std::unique_ptr<IndexSlot[]> mpOwnedSlots KOV_GUARDED_BY(mLock);  // owns mpSlots
  };
  // Holds mQLock and every stripe lock, in stripe order, with the inbox
  // drained; collects the entries in list order.
  class AllEntries;
  enum class Walk { All, WaitingOnly };

  // The stripes, each made with its index.
  template <size_t... Index>
  static std::unique_ptr<IndexStripe[]> MakeStripes(std::index_sequence<Index...>);
  static uint64_t HashOf(const T* item);
  static int StripeIndexOf(uint64_t hash) { return static_cast<int>(hash >> (64 - kStripeBits)); }
  IndexStripe& StripeOf(uint64_t hash) { return mStripes[StripeIndexOf(hash)]; }
  // Starts fetching the lines that an operation on the entry of `hash` is
  // about to write: its stripe and its home slot. Only a hint: issued before
  // a lock is taken, the fetches overlap instead of waiting for one another
  // behind the lock's instruction. A stale table (a stripe that grew
  // meanwhile) costs one useless fetch.
  void PrefetchEntry(uint64_t hash) const;
  // With the stripe's lock held. FindSlotNoLock gives the slot that holds
  // `item`, or the free slot where it would go.
  static size_t HomeSlotOfNoLock(const IndexStripe& stripe, uint64_t hash) KOV_REQUIRES(stripe.mLock);
  static size_t FindSlotNoLock(const IndexStripe& stripe, uint64_t hash, const T* item) KOV_REQUIRES(stripe.mLock);
  static void IndexEraseNoLock(IndexStripe& stripe, size_t slot) KOV_REQUIRES(stripe.mLock);
  void IndexGrowNoLock(IndexStripe& stripe) KOV_REQUIRES(stripe.mLock);
  // A spare entry of the stripe, or null when it has none.
  static JobNode* TakeSpareNoLock(IndexStripe& stripe) KOV_REQUIRES(stripe.mLock);
  // With the stripe's lock held (and mQLock when the entry waits): removes
  // the entry at `slot` from the index, releases its item and counts the
  // removal; the entry, out of the wait list already, is kept as a spare.
  // Returns an entry for the caller to free after the locks are released (no
  // room for a spare), or null.
  [[nodiscard]] static JobNode* RemoveNoLock(IndexStripe& stripe, size_t slot) KOV_REQUIRES(stripe.mLock);

  // With mQLock held: moves the inbox's entries to the end of the wait list
  // (those appended before the call; appends that have begun are waited for).
  void DrainInboxNoLock() KOV_REQUIRES(mQLock);
  // Appends an entry (or the stub) to the inbox; any thread.
  void AppendToInbox(JobNode* node);
  // With mQLock held: takes the inbox's oldest entry out of it, or null when
  // the inbox holds none. An append that has begun is waited for.
  JobNode* TakeFromInboxNoLock() KOV_REQUIRES(mQLock);
  // The entry appended after `node`, once its append has linked it.
  static JobNode* AwaitInboxLink(JobNode* node);
  // With mQLock held: unlinks a waiting entry from the wait list.
  void UnlinkWaitingNoLock(JobNode* node) KOV_REQUIRES(mQLock);
  // With mQLock held: links a taken entry back into the wait list at its
  // place.
  void LinkWaitingNoLock(JobNode* node) KOV_REQUIRES(mQLock);
  // With mQLock held: a waiting entry stops waiting (mWaiting, its count)
  // and leaves the wait list.
  void StopWaitingNoLock(JobNode* node) KOV_REQUIRES(mQLock);
  // Under mQLock and the item's stripe lock: removes the entry of `item`
  // when it waits, and with `takenToo` also when it is taken. Absent, Removed
  // or Taken (left alone); `*pId` as for WithdrawWaiting.
  enum class Removal { Absent, Removed, Taken };
  Removal RemoveLocked(T* item, bool takenToo, int* pId);
  // Reserves one entry of the maximum size; false when the queue is full.
  bool ReserveSize();
  // The removals of all stripes, each read once; a value that the total had
  // at or after the call began.
  int64_t SumRemovals() const;
  T* GetByIdImpl(int id, KovSubQ<T, I>** ppQueue, Walk walk);
  // PutBack, dropping the caller's reference under the lock on success
  // when `releaseCaller` is set.
  int PutBackImpl(T* item, bool releaseCaller);

  // Set at construction; read by every operation, written by none, so
  // that the line of the object's start (with its virtual table pointer)
  // stays shared in every cache.
  const std::unique_ptr<KovWaitingCount> mpWaitingCount;
  const std::unique_ptr<IndexStripe[]> mStripes;
  const int mMaxSize;
  std::atomic<int> mQParam;  // only stored and returned; no lock
  const std::u16string mName;
  // Each stripe's table and its size as PrefetchEntry reads them without the
  // stripe lock: written under it when the table grows.
  std::atomic<IndexSlot*> mSlotsSeen[kStripes] = {};
  std::atomic<int> mBitsSeen[kStripes] = {};

  // The lock of the wait list, in place, on the lines of what it guards.
  alignas(64) QSynch::CriticalSection mQLock;
  JobNode* mpWaitFirst KOV_GUARDED_BY(mQLock) = nullptr;  // the wait list
  JobNode* mpWaitLast KOV_GUARDED_BY(mQLock) = nullptr;
  int mExecuting KOV_GUARDED_BY(mQLock) = 0;
  // Entries of the wait list (the inbox's entries are counted once they
  // join it).
  int mWaiting KOV_GUARDED_BY(mQLock) = 0;
  // Counts without a waiting entry: counts that GetNext callers took for
  // entries removed before those callers reached the lock, counts that
  // Enqueue and PutBack release just after their locks for entries removed
  // in between, and counts released by WakeWaiters. The counts in the
  // waiting count, plus the counts held by callers on their way to the lock,
  // plus the counts about to be released, always equal the waiting entries
  // (wait list and inbox) plus this debt; a caller that reaches the lock and
  // finds no waiting entry settles one count of it.
  int mCountDebt KOV_GUARDED_BY(mQLock) = 0;
  uint64_t mNextSeq KOV_GUARDED_BY(mQLock) = 0;

  // The inbox's taking end: its oldest entry, or the stub. The inbox is a
  // chain from mpInboxHead through mInboxNext to mpInboxLast. The stub, an
  // entry of no item, keeps the chain from ever being empty: when the last
  // entry is taken the stub is appended behind it, so that taking never
  // races an Enqueue for the one remaining link; takers step over it.
  JobNode* mpInboxHead KOV_GUARDED_BY(mQLock);
  // Whether the stub is in the chain, so that a taker of the last entry
  // need not read the appenders' end to know whether to append it.
  bool mStubInInbox KOV_GUARDED_BY(mQLock) = true;
  // mpInboxHead as a GetNext caller reads it before it takes mQLock, to
  // start fetching the entry it is about to take. Written under mQLock;
  // only a hint outside it.
  std::atomic<JobNode*> mInboxHeadSeen;
  // Written by Enqueue, read by holders of mQLock: the newest entry, on a
  // line of its own (a taker that has caught up reads it).
  alignas(64) std::atomic<JobNode*> mpInboxLast;
  // Written by Enqueue, read by GetSize, on a line that takers do not touch.
  // The size is mAdmitted less the stripes' removals. mRemovedSeen is a
  // value that the total of removals had: the size is at most mAdmitted -
  // mRemovedSeen, so that Enqueue need not read the removals while the
  // queue is far from full.
  alignas(64) std::atomic<int64_t> mAdmitted{0};
  std::atomic<int64_t> mRemovedSeen{0};
  // Its link is written by the Enqueue that follows it in the inbox.
  alignas(64) JobNode mInboxStub{};
};
