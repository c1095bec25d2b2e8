#include "command/KovBasicQ.h"

#include <algorithm>
#include <thread>

#include "QBase/Base.h"
#include "QDataType/Clock.h"
#include "QSynch/Event.h"
#include "command/IKovZunCommand.h"
#include "command/KovZunCommandInfo.h"
#include "frame/KovCallStackDump.h"
#include "frame/KovLog.h"

namespace {

constexpr int kLockSpins = 100;
constexpr int kInitialStripeBits = 3;  // 8 slots per stripe

}  // namespace

template <class T, class I>
KovBasicQ<T, I>::QLockHold::QLockHold(QSynch::CriticalSection& lock) : mLock(lock) {
  // The tries are one blocking acquisition as far as the lock order goes.
  for (int i = 0; i < kLockSpins; ++i) {
    if (mLock.TryLock(QSynch::TryKind::kSpinBeforeLock)) return;
    KovWaitingCount::CpuRelax();
  }
  mLock.Lock();
}

template <class T, class I>
KovBasicQ<T, I>::QLockHold::~QLockHold() {
  mLock.Unlock();
}

// To the analysis a hold of mQLock. The stripe locks it holds too are an
// array the analysis cannot name: its users read the entries it collected,
// not the stripes' members.
template <class T, class I>
class KOV_SCOPED_CAPABILITY KovBasicQ<T, I>::AllEntries {
 public:
  explicit AllEntries(KovBasicQ& queue) KOV_ACQUIRE(queue.mQLock) KOV_NO_THREAD_SAFETY_ANALYSIS
      : mQueue(queue), mHold(queue.mQLock) {
    for (int i = 0; i < kStripes; ++i) mQueue.mStripes[i].mLock.Lock();
    // Drained once every stripe is held: an entry in the index has been
    // pushed, so it is in the wait list now or taken.
    mQueue.DrainInboxNoLock();
    for (int i = 0; i < kStripes; ++i) {
      const IndexStripe& lStripe = mQueue.mStripes[i];
      const size_t lSlots = size_t{1} << lStripe.mBits;
      for (size_t j = 0; j < lSlots; ++j) {
        if (lStripe.mpSlots[j].mKey != nullptr) mNodes.push_back(lStripe.mpSlots[j].mNode);
      }
    }
    std::sort(mNodes.begin(), mNodes.end(), [](const JobNode* a, const JobNode* b) { return a->mSeq < b->mSeq; });
  }
  ~AllEntries() KOV_RELEASE() KOV_NO_THREAD_SAFETY_ANALYSIS {
    for (int i = kStripes - 1; i >= 0; --i) mQueue.mStripes[i].mLock.Unlock();
  }
  AllEntries(const AllEntries&) = delete;
  AllEntries& operator=(const AllEntries&) = delete;

  // Every entry, in list order.
  const std::vector<JobNode*>& Nodes() const { return mNodes; }

 private:
  KovBasicQ& mQueue;
  QLockHold mHold;
  std::vector<JobNode*> mNodes;
};

template <class T, class I>
KovBasicQ<T, I>::IndexStripe::IndexStripe(int index)
    : mLock(QSynch::LockCategory(kStripeLockCategory + index)),
      mpSlots(nullptr),
      mBits(kInitialStripeBits),
      mpOwnedSlots(std::make_unique<IndexSlot[]>(size_t{1} << kInitialStripeBits)) {
  mpSlots = mpOwnedSlots.get();
}

template <class T, class I>
template <size_t... Index>
std::unique_ptr<typename KovBasicQ<T, I>::IndexStripe[]> KovBasicQ<T, I>::MakeStripes(std::index_sequence<Index...>) {
  return std::unique_ptr<IndexStripe[]>(new IndexStripe[kStripes]{IndexStripe(static_cast<int>(Index))...});
}

template <class T, class I>
KovBasicQ<T, I>::KovBasicQ(const char16_t* name, int maxSize, int qParam)
    : mpWaitingCount(std::make_unique<KovWaitingCount>(kMaxWaitingCount)),
      mStripes(MakeStripes(std::make_index_sequence<kStripes>())),
      mMaxSize(maxSize),
      mQParam(qParam),
      mName(name ? name : u""),
      mQLock(QSynch::LockCategory(kQLockCategory)),
      mpInboxHead(&mInboxStub),
      mInboxHeadSeen(&mInboxStub),
      mpInboxLast(&mInboxStub) {
  for (int i = 0; i < kStripes; ++i) {
    QLockHold lLock(mStripes[i].mLock);
    mSlotsSeen[i].store(mStripes[i].mpSlots, std::memory_order_relaxed);
    mBitsSeen[i].store(mStripes[i].mBits, std::memory_order_relaxed);
  }
}

template <class T, class I>
void KovBasicQ<T, I>::PrefetchEntry(uint64_t hash) const {
  const int lStripe = StripeIndexOf(hash);
  const char* lpStripe = reinterpret_cast<const char*>(&mStripes[lStripe]);
  __builtin_prefetch(lpStripe, 1);
  __builtin_prefetch(lpStripe + 64, 1);
  const IndexSlot* lpSlots = mSlotsSeen[lStripe].load(std::memory_order_relaxed);
  const int lBits = mBitsSeen[lStripe].load(std::memory_order_relaxed);
  __builtin_prefetch(&lpSlots[(hash << kStripeBits) >> (64 - lBits)], 1);
}

template <class T, class I>
KovBasicQ<T, I>::~KovBasicQ() {
  {
    AllEntries lAll(*this);
    for (JobNode* lpNode : lAll.Nodes()) {
      lpNode->mJob->Release();
      delete lpNode;
    }
    mpWaitFirst = mpWaitLast = nullptr;
    mWaiting = 0;
    for (int i = 0; i < kStripes; ++i) {
      IndexStripe& lStripe = mStripes[i];
      while (lStripe.mpSpares != nullptr) {
        JobNode* lpNext = lStripe.mpSpares->mNext;
        delete lStripe.mpSpares;
        lStripe.mpSpares = lpNext;
      }
      lStripe.mSpareCount = lStripe.mCount = 0;
    }
  }
}

template <class T, class I>
int64_t KovBasicQ<T, I>::SumRemovals() const {
  int64_t lSum = 0;
  for (int i = 0; i < kStripes; ++i) lSum += mStripes[i].mRemoved.load(std::memory_order_acquire);
  return lSum;
}

template <class T, class I>
bool KovBasicQ<T, I>::ReserveSize() {
  // The waiting count holds at most kMaxWaitingCount counts, and every
  // waiting entry holds one: the size bounds them.
  const int64_t lMost = std::min(mMaxSize, static_cast<int>(kMaxWaitingCount));
  int64_t lAdmitted = mAdmitted.load(std::memory_order_relaxed);
  int64_t lRemoved = mRemovedSeen.load(std::memory_order_relaxed);
  for (;;) {
    if (lAdmitted - lRemoved >= lMost) {
      // Perhaps full: count the removals themselves. Each stripe's count
      // only grows, so the sum stays a lower bound for later callers too.
      const int64_t lNow = SumRemovals();
      if (lNow <= lRemoved) return false;
      lRemoved = lNow;
      int64_t lSeen = mRemovedSeen.load(std::memory_order_relaxed);
      while (lSeen < lNow && !mRemovedSeen.compare_exchange_weak(lSeen, lNow, std::memory_order_relaxed)) {
      }
      continue;
    }
    if (mAdmitted.compare_exchange_weak(lAdmitted, lAdmitted + 1, std::memory_order_acq_rel,
                                        std::memory_order_relaxed)) {
      return true;
    }
  }
}

template <class T, class I>
int KovBasicQ<T, I>::Enqueue(T* item, int /*unused*/) {
  if (item == nullptr) return KovQ_NullItem;
  const uint64_t lHash = HashOf(item);
  IndexStripe& lStripe = StripeOf(lHash);
  // The lines Enqueue writes, fetched at once: the entry's stripe and slot,
  // the inbox's end, the waiting count and the item itself (its AddRef).
  PrefetchEntry(lHash);
  __builtin_prefetch(&mpInboxLast, 1);
  mpWaitingCount->Prefetch();
  __builtin_prefetch(item, 1);
  // Without a spare, the entry is made before the lock is taken; freed after
  // the lock is released when it was not used.
  std::unique_ptr<JobNode> lpMade;
  JobNode* const lpSpareSeen = lStripe.mSpareHint.load(std::memory_order_relaxed);
  if (lpSpareSeen == nullptr) {
    lpMade = std::make_unique<JobNode>();
  } else {
    __builtin_prefetch(lpSpareSeen, 1);
  }
  bool lFull = false;
  {
    QLockHold lLock(lStripe.mLock);
    // mAdmitted - mRemovedSeen bounds the size from above: only a queue that
    // may be full needs the removals counted.
    const int64_t lBound = mAdmitted.load(std::memory_order_relaxed) - mRemovedSeen.load(std::memory_order_relaxed);
    if (lBound >= mMaxSize && GetSize() >= mMaxSize) {
      lFull = true;
    } else {
      size_t lSlot = FindSlotNoLock(lStripe, lHash, item);
      if (lStripe.mpSlots[lSlot].mKey != nullptr) {
        KOV_LOG_MESSAGE(ErrorRouter, _T("KovBasicQ::Enqueue: job:%1 already waiting in Q: %2."),
                        << item->GetId() << mName);
        QKovJobExec::DumpCallStack();
        return KovQ_Success;
      }
      if (!ReserveSize()) {
        lFull = true;
      } else {
        if ((lStripe.mCount + 1) * 2 > (1 << lStripe.mBits)) {
          IndexGrowNoLock(lStripe);
          lSlot = FindSlotNoLock(lStripe, lHash, item);
        }
        JobNode* lpNew = TakeSpareNoLock(lStripe);
        // The hint may have been stale either way.
        if (lpNew == nullptr) lpNew = lpMade ? lpMade.release() : new JobNode;
        lStripe.mpSlots[lSlot] = IndexSlot{item, lpNew};
        ++lStripe.mCount;
        item->AddRef();
        lpNew->mJob = item;
        lpNew->mPrev = nullptr;
        lpNew->mMark.store(-1, std::memory_order_relaxed);
        lpNew->mSeq = 0;
        lpNew->mNext = nullptr;
        // Appended before the stripe lock is released: whoever finds the
        // entry in the index under this lock finds it in the inbox or beyond.
        AppendToInbox(lpNew);
      }
    }
  }
  if (lFull) {
    Trace(u"Enqueue(): Max Size exceeded", true);
    return KovQ_Full;
  }
  mpWaitingCount->Release(1);
  return KovQ_Success;
}

template <class T, class I>
void KovBasicQ<T, I>::AppendToInbox(JobNode* node) {
  // The newest entry is swapped in first and linked behind its predecessor
  // after: between the two steps the chain is broken at the predecessor,
  // and a taker that reaches it waits for the link (two instructions away,
  // unless the appender is preempted).
  node->mInboxNext.store(nullptr, std::memory_order_relaxed);
  JobNode* lpBefore = mpInboxLast.exchange(node, std::memory_order_acq_rel);
  lpBefore->mInboxNext.store(node, std::memory_order_release);
}

template <class T, class I>
typename KovBasicQ<T, I>::JobNode* KovBasicQ<T, I>::AwaitInboxLink(JobNode* node) {
  for (int lSpins = 0;; ++lSpins) {
    JobNode* lpNext = node->mInboxNext.load(std::memory_order_acquire);
    if (lpNext != nullptr) return lpNext;
    if (lSpins < kLockSpins) {
      KovWaitingCount::CpuRelax();
    } else {
      std::this_thread::yield();  // the appender was preempted between its steps
    }
  }
}

template <class T, class I>
typename KovBasicQ<T, I>::JobNode* KovBasicQ<T, I>::TakeFromInboxNoLock() {
  JobNode* lpHead = mpInboxHead;
  JobNode* lpNext = lpHead->mInboxNext.load(std::memory_order_acquire);
  if (lpHead == &mInboxStub) {
    if (lpNext == nullptr) {
      if (mpInboxLast.load(std::memory_order_acquire) == &mInboxStub) return nullptr;
      lpNext = AwaitInboxLink(lpHead);
    }
    mStubInInbox = false;
    lpHead = lpNext;
    lpNext = lpHead->mInboxNext.load(std::memory_order_acquire);
  }
  if (lpNext == nullptr) {
    // The oldest entry is the newest too, or one is being appended behind
    // it. An entry leaves the chain only once another follows it (no
    // Enqueue links to it afterwards): the stub goes behind it, or behind
    // the one being appended, unless it is in the chain already (then an
    // append before it has begun and not yet linked).
    if (!mStubInInbox) {
      AppendToInbox(&mInboxStub);
      mStubInInbox = true;
    }
    lpNext = AwaitInboxLink(lpHead);
  }
  mpInboxHead = lpNext;
  mInboxHeadSeen.store(lpNext, std::memory_order_relaxed);
  return lpHead;
}

template <class T, class I>
void KovBasicQ<T, I>::DrainInboxNoLock() {
  // Every entry appended before this call is at or before the newest one
  // now; the entries appended meanwhile wait for the next holder.
  JobNode* const lpLast = mpInboxLast.load(std::memory_order_acquire);
  for (;;) {
    if (lpLast == &mInboxStub && mpInboxHead == &mInboxStub) return;
    JobNode* lpNode = TakeFromInboxNoLock();
    if (lpNode == nullptr) return;
    lpNode->mPrev = mpWaitLast;
    lpNode->mNext = nullptr;
    lpNode->mSeq = mNextSeq++;
    if (mpWaitLast == nullptr) mpWaitFirst = lpNode; else mpWaitLast->mNext = lpNode;
    mpWaitLast = lpNode;
    ++mWaiting;
    if (lpNode == lpLast) return;
  }
}

template <class T, class I>
void KovBasicQ<T, I>::UnlinkWaitingNoLock(JobNode* node) {
  if (node->mPrev) node->mPrev->mNext = node->mNext; else mpWaitFirst = node->mNext;
  if (node->mNext) node->mNext->mPrev = node->mPrev; else mpWaitLast = node->mPrev;
  node->mNext = node->mPrev = nullptr;
}

template <class T, class I>
void KovBasicQ<T, I>::LinkWaitingNoLock(JobNode* node) {
  // Put-back entries are old: their place is near the front.
  JobNode* lpAfter = mpWaitFirst;
  while (lpAfter != nullptr && lpAfter->mSeq < node->mSeq) lpAfter = lpAfter->mNext;
  node->mNext = lpAfter;
  node->mPrev = lpAfter != nullptr ? lpAfter->mPrev : mpWaitLast;
  if (node->mPrev) node->mPrev->mNext = node; else mpWaitFirst = node;
  if (lpAfter) lpAfter->mPrev = node; else mpWaitLast = node;
}

template <class T, class I>
bool KovBasicQ<T, I>::ReservedQuery(uintptr_t /*value*/) {
  return false;
}

template <class T, class I>
bool KovBasicQ<T, I>::ReservedCheck(uintptr_t /*value*/) {
  return true;
}

template <class T, class I>
int KovBasicQ<T, I>::GetNext(T** ppItem, int waitMs, const std::atomic<bool>* pAbandon) {
  const bool lUnlimited = waitMs < 0;
  if (!mpWaitingCount->Wait(lUnlimited ? QSynch::kInfinite : static_cast<uint32_t>(waitMs), pAbandon)) {
    return KovQ_Empty;
  }
  T* lpItem = nullptr;
  bool lAnyEntry = false;
  // The entry this caller will most likely take (the stub, when the inbox
  // was empty), fetched while the lock is taken.
  __builtin_prefetch(mInboxHeadSeen.load(std::memory_order_relaxed), 1);
  {
    QLockHold lLock(mQLock);
    // The wait list's entries are older than the inbox's: only an empty wait
    // list needs the inbox, and then its oldest entry is taken from it as it
    // is, without joining the list.
    JobNode* lpNode = mpWaitFirst;
    if (lpNode != nullptr) {
      --mWaiting;
      UnlinkWaitingNoLock(lpNode);
      // The next taker's entry.
      if (mpWaitFirst != nullptr) __builtin_prefetch(mpWaitFirst, 1);
    } else {
      lpNode = TakeFromInboxNoLock();
      if (lpNode != nullptr) lpNode->mSeq = mNextSeq++;
    }
    if (lpNode != nullptr) {
      lpItem = lpNode->mJob;
      __builtin_prefetch(lpItem, 1);  // for the caller's AddRef
      // Released once the entry is out of both lists: a Dequeue that sees
      // the entry taken, under its stripe lock alone, may reuse it at once.
      lpNode->mMark.store(mExecuting, std::memory_order_release);
    } else if (mCountDebt > 0) {
      // The count belonged to an entry that was removed while this caller
      // was on its way to the lock, or was released by WakeWaiters; it is
      // used up and the caller hands nothing out.
      --mCountDebt;
      return KovQ_Empty;
    } else {
      // A count without a waiting entry: the counts no longer match the
      // entries. Give the count back.
      mpWaitingCount->Release(1);
      lAnyEntry = GetSize() > 0;
    }
  }
  if (lpItem == nullptr) {
    if (ppItem) *ppItem = nullptr;
    // Pause rather than spin on the returned count.
    if (lAnyEntry && !lUnlimited) QBase::Sleep(static_cast<uint32_t>(waitMs));
    return KovQ_Empty;
  }
  lpItem->AddRef();  // the caller's reference, outside the lock
  *ppItem = lpItem;
  // For the Dequeue that will follow once the item has run.
  PrefetchEntry(HashOf(lpItem));
  return KovQ_Success;
}

template <class T, class I>
void KovBasicQ<T, I>::WakeWaiters(int count) {
  QLockHold lLock(mQLock);
  DrainInboxNoLock();
  // Counts already owed wake takers too: top the debt up to `count` rather
  // than adding to it, so that repeated wake-ups of a queue that is never
  // empty (where no taker settles the debt) cannot pile up.
  const int lRoom = kMaxWaitingCount - (mWaiting + mCountDebt);
  const int lCount = std::min(count - mCountDebt, lRoom);
  if (lCount <= 0) return;
  mCountDebt += lCount;
  mpWaitingCount->Release(lCount);
}

template <class T, class I>
typename KovBasicQ<T, I>::Removal KovBasicQ<T, I>::RemoveLocked(T* item, bool takenToo, int* pId) {
  const uint64_t lHash = HashOf(item);
  IndexStripe& lStripe = StripeOf(lHash);
  std::unique_ptr<JobNode> lpGone;  // freed once the locks are released
  QLockHold lLock(mQLock);
  QLockHold lStripeLock(lStripe.mLock);
  DrainInboxNoLock();
  const size_t lSlot = FindSlotNoLock(lStripe, lHash, item);
  JobNode* lpNode = lStripe.mpSlots[lSlot].mNode;
  if (lpNode == nullptr) return Removal::Absent;
  if (pId) *pId = item->GetId();
  if (lpNode->mMark.load(std::memory_order_relaxed) >= 0) {
    if (!takenToo) return Removal::Taken;
  } else {
    // An entry that still waits holds a count; removing it must take that
    // count too, or a taker would later wake for an entry that is gone.
    StopWaitingNoLock(lpNode);
  }
  lpGone.reset(RemoveNoLock(lStripe, lSlot));
  return Removal::Removed;
}

template <class T, class I>
int KovBasicQ<T, I>::Dequeue(T* item, int /*unused*/) {
  if (item == nullptr) return KovQ_NullItem;
  const uint64_t lHash = HashOf(item);
  IndexStripe& lStripe = StripeOf(lHash);
  {
    // A taken entry is in no list: its stripe alone holds it. This is the
    // worker's removal of the command it ran.
    std::unique_ptr<JobNode> lpGone;  // freed once the lock is released
    QLockHold lStripeLock(lStripe.mLock);
    const size_t lSlot = FindSlotNoLock(lStripe, lHash, item);
    JobNode* lpNode = lStripe.mpSlots[lSlot].mNode;
    if (lpNode != nullptr && lpNode->mMark.load(std::memory_order_acquire) >= 0) {
      lpGone.reset(RemoveNoLock(lStripe, lSlot));
      return KovQ_Success;
    }
  }
  // Waiting (or gone): that needs the wait list too.
  if (RemoveLocked(item, true, nullptr) == Removal::Absent) {
    Trace(u"Dequeue(): job being dequeued is not in the running list!!", true);
    return KovQ_NotFound;
  }
  return KovQ_Success;
}

template <class T, class I>
int KovBasicQ<T, I>::DequeueWaiting(T* item, int /*unused*/) {
  if (item == nullptr) return KovQ_NullItem;
  if (RemoveLocked(item, false, nullptr) != Removal::Removed) {
    Trace(u"DequeueWaiting(): job being dequeued is not in the waiting list!!", true);
    return KovQ_NotFound;
  }
  return KovQ_Success;
}

template <class T, class I>
typename KovBasicQ<T, I>::WithdrawResult KovBasicQ<T, I>::WithdrawWaiting(T* item, int* pId) {
  if (item == nullptr) return WithdrawResult::Absent;
  switch (RemoveLocked(item, false, pId)) {
    case Removal::Absent:
      return WithdrawResult::Absent;
    case Removal::Taken:
      return WithdrawResult::Taken;
    case Removal::Removed:
      break;
  }
  return WithdrawResult::Withdrawn;
}

template <class T, class I>
int KovBasicQ<T, I>::PutBack(T* item, int /*unused*/) {
  return PutBackImpl(item, false);
}

template <class T, class I>
int KovBasicQ<T, I>::PutBackAndRelease(T* item) {
  return PutBackImpl(item, true);
}

template <class T, class I>
int KovBasicQ<T, I>::PutBackImpl(T* item, bool releaseCaller) {
  if (item == nullptr) return KovQ_NullItem;
  const uint64_t lHash = HashOf(item);
  IndexStripe& lStripe = StripeOf(lHash);
  // A failure is traced once the locks are released: the trace takes every
  // stripe lock, in order.
  int lResult = KovQ_Success;
  {
    QLockHold lLock(mQLock);
    QLockHold lStripeLock(lStripe.mLock);
    DrainInboxNoLock();
    JobNode* lpNode = lStripe.mpSlots[FindSlotNoLock(lStripe, lHash, item)].mNode;
    if (lpNode == nullptr) {
      lResult = KovQ_NotFound;
    } else if (lpNode->mMark.load(std::memory_order_relaxed) < 0) {
      // Already waiting: it holds its count; a second count would hand it
      // out twice.
      if (releaseCaller) item->Release();
      return KovQ_Success;
    } else if (mWaiting + mCountDebt >= kMaxWaitingCount) {
      lResult = KovQ_Full;
    } else {
      // While the entry is taken no other taker can reach the item, and the
      // entry's own reference keeps it alive; once it waits again a taker
      // that holds a count may take it as soon as the lock is released, so
      // the caller's reference goes first.
      if (releaseCaller) item->Release();
      lpNode->mMark.store(-1, std::memory_order_relaxed);
      LinkWaitingNoLock(lpNode);
      ++mWaiting;
    }
  }
  if (lResult == KovQ_NotFound) {
    Trace(u"PutBack(): job being put back is not in the queue!!", true);
    return lResult;
  }
  if (lResult == KovQ_Full) {
    Trace(u"PutBack(): waiting count at its maximum, job stays taken!!", true);
    return lResult;
  }
  mpWaitingCount->Release(1);
  return KovQ_Success;
}

template <class T, class I>
int KovBasicQ<T, I>::GetNextTaken(T** ppItem) {
  if (ppItem == nullptr) return KovQ_NullItem;
  T* lpItem = nullptr;
  {
    AllEntries lAll(*this);
    for (JobNode* lpNode : lAll.Nodes()) {
      if (lpNode->mMark.load(std::memory_order_relaxed) >= 0) {
        lpItem = lpNode->mJob;
        lpItem->AddRef();
        break;
      }
    }
  }
  if (lpItem == nullptr) return KovQ_Empty;
  *ppItem = lpItem;
  return KovQ_Success;
}

template <class T, class I>
int KovBasicQ<T, I>::GetWaitingCount() {
  QLockHold lLock(mQLock);
  DrainInboxNoLock();
  return mWaiting;
}

template <class T, class I>
int KovBasicQ<T, I>::GetSize() {
  // The removals, counted before and after the admissions are read: when
  // both counts agree, every stripe's count stood still meanwhile, so the
  // difference is the size at the moment the admissions were read. Under
  // heavy churn the counts may keep moving; after a few tries the size is
  // taken against the later count, which errs low (never above the size at
  // that moment, so never above the maximum).
  int64_t lBefore = SumRemovals();
  for (int lTry = 0;; ++lTry) {
    const int64_t lAdmitted = mAdmitted.load(std::memory_order_acquire);
    const int64_t lAfter = SumRemovals();
    if (lAfter == lBefore || lTry == 8) return static_cast<int>(std::max<int64_t>(lAdmitted - lAfter, 0));
    lBefore = lAfter;
  }
}

template <class T, class I>
bool KovBasicQ<T, I>::CollectInfo(I* infos, int capacity, int* pCount) {
  if (infos == nullptr && capacity > 0) return false;
  AllEntries lAll(*this);
  int lIndex = 0;
  for (JobNode* lpNode : lAll.Nodes()) {
    if (lIndex >= capacity) break;
    if (lpNode->mJob->GetInfo(&infos[lIndex]) != 0) return false;
    ++lIndex;
  }
  if (pCount) *pCount = lIndex;
  return true;
}

template <class T, class I>
int16_t KovBasicQ<T, I>::FindById(int id, KovSubQ<T, I>** ppQueue) {
  if (ppQueue) *ppQueue = nullptr;
  {
    AllEntries lAll(*this);
    const auto& lNodes = lAll.Nodes();
    if (std::none_of(lNodes.begin(), lNodes.end(), [id](JobNode* p) { return p->mJob->GetId() == id; })) return 0;
  }
  if (ppQueue) *ppQueue = this;
  return 1;  // the running part is always empty (see the header), so never 2
}

template <class T, class I>
int16_t KovBasicQ<T, I>::Find(T* item, KovSubQ<T, I>** ppQueue) {
  if (ppQueue) *ppQueue = nullptr;
  if (item == nullptr) return 0;
  return FindById(item->GetId(), ppQueue);
}

template <class T, class I>
T* KovBasicQ<T, I>::GetByIdImpl(int id, KovSubQ<T, I>** ppQueue, Walk /*walk*/) {
  // With the running part always empty, the waiting part is the whole list,
  // so both walks are the same walk.
  if (ppQueue) *ppQueue = nullptr;
  T* lpItem = nullptr;
  {
    AllEntries lAll(*this);
    for (JobNode* lpNode : lAll.Nodes()) {
      if (lpNode->mJob->GetId() == id) {
        lpItem = lpNode->mJob;
        lpItem->AddRef();
        break;
      }
    }
  }
  if (lpItem != nullptr && ppQueue) *ppQueue = this;
  return lpItem;
}

template <class T, class I>
T* KovBasicQ<T, I>::GetById(int id, KovSubQ<T, I>** ppQueue) {
  return GetByIdImpl(id, ppQueue, Walk::All);
}

template <class T, class I>
T* KovBasicQ<T, I>::GetWaitingById(int id, KovSubQ<T, I>** ppQueue) {
  return GetByIdImpl(id, ppQueue, Walk::WaitingOnly);
}

template <class T, class I>
void KovBasicQ<T, I>::Trace(const std::u16string& text, bool /*flag*/) {
  // Every line below is on the same router: when it is off there is nothing
  // to write, so the walk is skipped too.
  if (!KOV_LOG_ENABLED(ProcessingUnitTraceRouter)) return;
  AllEntries lAll(*this);
  const std::vector<JobNode*>& lNodes = lAll.Nodes();
  // An entry that an Enqueue has admitted but not yet made counts in the
  // size without being in the list: it shows as a missing entry.
  const int lSize = GetSize();
  KOV_LOG_MESSAGE(ProcessingUnitTraceRouter, _T("KovBasicQ::Trace: Name: %1: %2"), << mName << text);
  for (int i = 0; i < lSize; ++i) {
    if (static_cast<size_t>(i) >= lNodes.size()) {
      KOV_LOG_MESSAGE(ProcessingUnitTraceRouter, _T("Job:%1 = %2"), << i << static_cast<const void*>(nullptr));
      continue;
    }
    JobNode* lpNode = lNodes[i];
    const JobNode* lpNext = static_cast<size_t>(i) + 1 < lNodes.size() ? lNodes[i + 1] : nullptr;
    const int lMark = lpNode->mMark.load(std::memory_order_relaxed);
    const std::u16string lState = lMark < 0 ? std::u16string(u"w") : u"c" + QBase::FromUtf8(std::to_string(lMark));
    KOV_LOG_MESSAGE(ProcessingUnitTraceRouter, _T("JobNode:%1 = %2, Job = %3%4, mNext = %5"),
                    << i << static_cast<const void*>(lpNode) << lpNode->mJob->GetId() << lState
                    << static_cast<const void*>(lpNext));
  }
  const void* lpFirst = lNodes.empty() ? nullptr : lNodes.front();
  const void* lpLast = lNodes.empty() ? nullptr : lNodes.back();
  KOV_LOG_MESSAGE(ProcessingUnitTraceRouter,
                  _T("mList:%1, mLast:%2, mNextWaiting:%3, mSize:%4, mWaiting:%5, mExecuting:%6."),
                  << lpFirst << lpLast << lpFirst << lSize << mWaiting << mExecuting);
}

template <class T, class I>
typename KovBasicQ<T, I>::JobNode* KovBasicQ<T, I>::RemoveNoLock(IndexStripe& stripe, size_t slot) {
  JobNode* lpNode = stripe.mpSlots[slot].mNode;
  IndexEraseNoLock(stripe, slot);
  --stripe.mCount;
  lpNode->mJob->Release();
  stripe.mRemoved.store(stripe.mRemoved.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  if (stripe.mSpareCount >= kMaxSpares / kStripes) return lpNode;
  lpNode->mJob = nullptr;
  lpNode->mNext = stripe.mpSpares;
  stripe.mpSpares = lpNode;
  ++stripe.mSpareCount;
  stripe.mSpareHint.store(lpNode, std::memory_order_relaxed);
  return nullptr;
}

template <class T, class I>
typename KovBasicQ<T, I>::JobNode* KovBasicQ<T, I>::TakeSpareNoLock(IndexStripe& stripe) {
  JobNode* lpNode = stripe.mpSpares;
  if (lpNode == nullptr) return nullptr;
  stripe.mpSpares = lpNode->mNext;
  --stripe.mSpareCount;
  stripe.mSpareHint.store(stripe.mpSpares, std::memory_order_relaxed);
  return lpNode;
}

template <class T, class I>
uint64_t KovBasicQ<T, I>::HashOf(const T* item) {
  // Fibonacci hashing of the address; the top bits choose the stripe, the
  // next ones the slot. The low bits of an address carry little (alignment).
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(item)) * 0x9E3779B97F4A7C15ull;
}

template <class T, class I>
size_t KovBasicQ<T, I>::HomeSlotOfNoLock(const IndexStripe& stripe, uint64_t hash) {
  return static_cast<size_t>((hash << kStripeBits) >> (64 - stripe.mBits));
}

template <class T, class I>
size_t KovBasicQ<T, I>::FindSlotNoLock(const IndexStripe& stripe, uint64_t hash, const T* item) {
  // The table is at most half full, so the probe ends at a free slot.
  const size_t lMask = (size_t{1} << stripe.mBits) - 1;
  size_t lSlot = HomeSlotOfNoLock(stripe, hash);
  while (stripe.mpSlots[lSlot].mKey != nullptr && stripe.mpSlots[lSlot].mKey != item) lSlot = (lSlot + 1) & lMask;
  return lSlot;
}

template <class T, class I>
void KovBasicQ<T, I>::IndexEraseNoLock(IndexStripe& stripe, size_t slot) {
  // Backward-shift deletion: every slot after the freed one up to the next
  // free slot moves into the hole if the hole lies on its probe path, so
  // that no probe meets a free slot before its key.
  IndexSlot* lpSlots = stripe.mpSlots;
  const size_t lMask = (size_t{1} << stripe.mBits) - 1;
  size_t lHole = slot;
  for (size_t lNext = (lHole + 1) & lMask; lpSlots[lNext].mKey != nullptr; lNext = (lNext + 1) & lMask) {
    const size_t lHome = HomeSlotOfNoLock(stripe, HashOf(lpSlots[lNext].mKey));
    // The key at lNext stays if its home lies cyclically in (lHole, lNext].
    const bool lStays = lHole <= lNext ? (lHole < lHome && lHome <= lNext) : (lHole < lHome || lHome <= lNext);
    if (lStays) continue;
    lpSlots[lHole] = lpSlots[lNext];
    lHole = lNext;
  }
  lpSlots[lHole] = IndexSlot{nullptr, nullptr};
}

template <class T, class I>
void KovBasicQ<T, I>::IndexGrowNoLock(IndexStripe& stripe) {
  const size_t lOldSize = size_t{1} << stripe.mBits;
  std::unique_ptr<IndexSlot[]> lpOld = std::move(stripe.mpOwnedSlots);
  ++stripe.mBits;
  stripe.mpOwnedSlots = std::make_unique<IndexSlot[]>(lOldSize * 2);
  stripe.mpSlots = stripe.mpOwnedSlots.get();
  const int lStripe = static_cast<int>(&stripe - mStripes.get());
  mSlotsSeen[lStripe].store(stripe.mpSlots, std::memory_order_relaxed);
  mBitsSeen[lStripe].store(stripe.mBits, std::memory_order_relaxed);
  const size_t lMask = lOldSize * 2 - 1;
  for (size_t i = 0; i < lOldSize; ++i) {
    const IndexSlot& lEntry = lpOld[i];
    if (lEntry.mKey == nullptr) continue;
    size_t lSlot = HomeSlotOfNoLock(stripe, HashOf(lEntry.mKey));
    while (stripe.mpSlots[lSlot].mKey != nullptr) lSlot = (lSlot + 1) & lMask;
    stripe.mpSlots[lSlot] = lEntry;
  }
}

template <class T, class I>
void KovBasicQ<T, I>::StopWaitingNoLock(JobNode* node) {
  // A missing count here means either that a GetNext caller has taken it
  // and is on its way to the lock, or that the Enqueue or PutBack that made
  // the entry wait has not released it yet; either way the debt settles it.
  if (!mpWaitingCount->TryWait()) ++mCountDebt;
  --mWaiting;
  UnlinkWaitingNoLock(node);
  node->mMark.store(0, std::memory_order_relaxed);
}

template class KovBasicQ<IKovZunCommand, KovZunCommandInfo>;
