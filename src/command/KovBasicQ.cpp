#include "command/KovBasicQ.h"

#include <algorithm>

#include "QBase/Base.h"
#include "QDataType/Clock.h"
#include "QSynch/Event.h"
#include "command/IKovZunCommand.h"
#include "command/KovZunCommandInfo.h"
#include "frame/KovCallStackDump.h"
#include "frame/KovLog.h"

namespace {

constexpr int kLockSpins = 100;
constexpr size_t kInitialBuckets = 64;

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

template <class T, class I>
KovBasicQ<T, I>::KovBasicQ(const char16_t* name, int maxSize, int qParam)
    : mpQLock(QSynch::CreateCriticalSection(QSynch::LockCategory(36))),
      mpWaitingCount(std::make_unique<KovWaitingCount>(kMaxWaitingCount)),
      mMaxSize(maxSize),
      mName(name ? name : u""),
      mQParam(qParam) {
  QLockHold lLock(*mpQLock);
  mBuckets.assign(kInitialBuckets, nullptr);
}

template <class T, class I>
KovBasicQ<T, I>::~KovBasicQ() {
  QLockHold lLock(*mpQLock);
  JobNode* lpNode = mList;
  while (lpNode != nullptr) {
    JobNode* lpNext = lpNode->mNext;
    lpNode->mJob->Release();
    delete lpNode;
    lpNode = lpNext;
  }
  mList = mLast = mNextWaiting = mpFirstWaiting = nullptr;
  mBuckets.assign(mBuckets.size(), nullptr);
  mSize = mWaiting = 0;
}

template <class T, class I>
int KovBasicQ<T, I>::Enqueue(T* item, int /*unused*/) {
  if (item == nullptr) return KovQ_NullItem;
  // Made before the lock is taken, freed after it is released when unused.
  auto lpNode = std::make_unique<JobNode>();
  QLockHold lLock(*mpQLock);
  // The second test keeps the semaphore below its maximum: a count it
  // refused would leave an entry waiting that no taker could ever get.
  if (mSize >= mMaxSize || mWaiting + mCountDebt >= kMaxWaitingCount) {
    Trace(u"Enqueue(): Max Size exceeded", true);
    return KovQ_Full;
  }
  if (FindNoLock(item) != nullptr) {
    KOV_LOG_MESSAGE(ErrorRouter, _T("KovBasicQ::Enqueue: job:%1 already waiting in Q: %2."),
                    << item->GetId() << mName);
    QKovJobExec::DumpCallStack();
    return KovQ_Success;
  }
  *lpNode = JobNode{item, nullptr, mLast, -1, mNextSeq, nullptr};
  IndexInsertNoLock(lpNode.get());
  JobNode* lpNew = lpNode.release();
  ++mNextSeq;
  item->AddRef();
  if (mLast == nullptr) {
    mList = mLast = mNextWaiting = lpNew;
  } else {
    mLast->mNext = lpNew;
    mLast = lpNew;
    if (mNextWaiting == nullptr) mNextWaiting = lpNew;
  }
  if (mpFirstWaiting == nullptr) mpFirstWaiting = lpNew;
  ++mSize;
  ++mWaiting;
  mpWaitingCount->Release(1);
  return KovQ_Success;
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
  {
    QLockHold lLock(*mpQLock);
    JobNode* lpNode = mpFirstWaiting;
    if (lpNode != nullptr) {
      --mWaiting;
      lpNode->mMark = mExecuting;
      lpItem = lpNode->mJob;
      mpFirstWaiting = FirstWaitingFromNoLock(lpNode->mNext);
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
      lAnyEntry = mList != nullptr;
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
  return KovQ_Success;
}

template <class T, class I>
void KovBasicQ<T, I>::WakeWaiters(int count) {
  QLockHold lLock(*mpQLock);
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
int KovBasicQ<T, I>::Dequeue(T* item, int /*unused*/) {
  if (item == nullptr) return KovQ_NullItem;
  std::unique_ptr<JobNode> lpGone;  // freed once the lock is released
  QLockHold lLock(*mpQLock);
  JobNode* lpNode = FindNoLock(item);
  if (lpNode == nullptr) {
    Trace(u"Dequeue(): job being dequeued is not in the running list!!", true);
    return KovQ_NotFound;
  }
  // An entry that still waits holds a count; removing it must take that
  // count too, or a taker would later wake for an entry that is gone.
  if (lpNode->mMark < 0) StopWaitingNoLock(lpNode);
  lpGone = UnlinkNoLock(lpNode);
  return KovQ_Success;
}

template <class T, class I>
int KovBasicQ<T, I>::DequeueWaiting(T* item, int /*unused*/) {
  if (item == nullptr) return KovQ_NullItem;
  std::unique_ptr<JobNode> lpGone;  // freed once the lock is released
  QLockHold lLock(*mpQLock);
  JobNode* lpNode = FindNoLock(item);
  if (lpNode == nullptr || lpNode->mMark >= 0) {
    Trace(u"DequeueWaiting(): job being dequeued is not in the waiting list!!", true);
    return KovQ_NotFound;
  }
  StopWaitingNoLock(lpNode);
  lpGone = UnlinkNoLock(lpNode);
  return KovQ_Success;
}

template <class T, class I>
typename KovBasicQ<T, I>::WithdrawResult KovBasicQ<T, I>::WithdrawWaiting(T* item, int* pId) {
  if (item == nullptr) return WithdrawResult::Absent;
  std::unique_ptr<JobNode> lpGone;  // freed once the lock is released
  QLockHold lLock(*mpQLock);
  JobNode* lpNode = FindNoLock(item);
  if (lpNode == nullptr) return WithdrawResult::Absent;
  if (pId) *pId = item->GetId();
  if (lpNode->mMark >= 0) return WithdrawResult::Taken;
  StopWaitingNoLock(lpNode);
  lpGone = UnlinkNoLock(lpNode);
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
  QLockHold lLock(*mpQLock);
  JobNode* lpNode = FindNoLock(item);
  if (lpNode == nullptr) {
    Trace(u"PutBack(): job being put back is not in the queue!!", true);
    return KovQ_NotFound;
  }
  // Already waiting: it holds its count; a second count would hand it out
  // twice.
  if (lpNode->mMark < 0) {
    if (releaseCaller) item->Release();
    return KovQ_Success;
  }
  if (mWaiting + mCountDebt >= kMaxWaitingCount) {
    Trace(u"PutBack(): waiting count at its maximum, job stays taken!!", true);
    return KovQ_Full;
  }
  // While the entry is taken no other taker can reach the item, and the
  // entry's own reference keeps it alive; the count released below lets a
  // spinning taker have it at once, so the caller's reference goes first.
  if (releaseCaller) item->Release();
  lpNode->mMark = -1;
  if (mpFirstWaiting == nullptr || lpNode->mSeq < mpFirstWaiting->mSeq) mpFirstWaiting = lpNode;
  ++mWaiting;
  mpWaitingCount->Release(1);
  return KovQ_Success;
}

template <class T, class I>
int KovBasicQ<T, I>::GetNextTaken(T** ppItem) {
  if (ppItem == nullptr) return KovQ_NullItem;
  T* lpItem = nullptr;
  {
    QLockHold lLock(*mpQLock);
    for (JobNode* lpNode = mList; lpNode != nullptr; lpNode = lpNode->mNext) {
      if (lpNode->mMark >= 0) {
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
  QLockHold lLock(*mpQLock);
  return mWaiting;
}

template <class T, class I>
int KovBasicQ<T, I>::GetSize() {
  QLockHold lLock(*mpQLock);
  return mSize;
}

template <class T, class I>
bool KovBasicQ<T, I>::CollectInfo(I* infos, int capacity, int* pCount) {
  if (infos == nullptr && capacity > 0) return false;
  QLockHold lLock(*mpQLock);
  int lIndex = 0;
  for (JobNode* lpNode = mList; lpNode != nullptr && lIndex < capacity; lpNode = lpNode->mNext, ++lIndex) {
    if (lpNode->mJob->GetInfo(&infos[lIndex]) != 0) return false;
  }
  if (pCount) *pCount = lIndex;
  return true;
}

template <class T, class I>
int16_t KovBasicQ<T, I>::FindById(int id, KovSubQ<T, I>** ppQueue) {
  if (ppQueue) *ppQueue = nullptr;
  {
    QLockHold lLock(*mpQLock);
    JobNode* lpNode = mList;
    while (lpNode != nullptr && lpNode->mJob->GetId() != id) lpNode = lpNode->mNext;
    if (lpNode == nullptr) return 0;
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
    QLockHold lLock(*mpQLock);
    for (JobNode* lpNode = mList; lpNode != nullptr; lpNode = lpNode->mNext) {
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
  QLockHold lLock(*mpQLock);
  KOV_LOG_MESSAGE(ProcessingUnitTraceRouter, _T("KovBasicQ::Trace: Name: %1: %2"), << mName << text);
  JobNode* lpNode = mList;
  for (int i = 0; i < mSize; ++i) {
    if (lpNode == nullptr) {
      KOV_LOG_MESSAGE(ProcessingUnitTraceRouter, _T("Job:%1 = %2"), << i << static_cast<const void*>(nullptr));
      continue;
    }
    const std::u16string lState =
        lpNode->mMark < 0 ? std::u16string(u"w") : u"c" + QBase::FromUtf8(std::to_string(lpNode->mMark));
    KOV_LOG_MESSAGE(ProcessingUnitTraceRouter, _T("JobNode:%1 = %2, Job = %3%4, mNext = %5"),
                    << i << static_cast<const void*>(lpNode) << lpNode->mJob->GetId() << lState
                    << static_cast<const void*>(lpNode->mNext));
    lpNode = lpNode->mNext;
  }
  KOV_LOG_MESSAGE(ProcessingUnitTraceRouter,
                  _T("mList:%1, mLast:%2, mNextWaiting:%3, mSize:%4, mWaiting:%5, mExecuting:%6."),
                  << static_cast<const void*>(mList) << static_cast<const void*>(mLast)
                  << static_cast<const void*>(mNextWaiting) << mSize << mWaiting << mExecuting);
}

template <class T, class I>
std::unique_ptr<typename KovBasicQ<T, I>::JobNode> KovBasicQ<T, I>::UnlinkNoLock(JobNode* node) {
  if (mpFirstWaiting == node) mpFirstWaiting = FirstWaitingFromNoLock(node->mNext);
  if (node->mPrev) node->mPrev->mNext = node->mNext; else mList = node->mNext;
  if (node->mNext) node->mNext->mPrev = node->mPrev; else mLast = node->mPrev;
  mNextWaiting = mList;
  IndexEraseNoLock(node);
  node->mJob->Release();
  --mSize;
  return std::unique_ptr<JobNode>(node);
}

template <class T, class I>
size_t KovBasicQ<T, I>::BucketOfNoLock(const T* item) const {
  // Fibonacci hashing of the address; the low bits of an address carry
  // little (alignment).
  const uint64_t lKey = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(item)) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(lKey >> 32) & (mBuckets.size() - 1);
}

template <class T, class I>
typename KovBasicQ<T, I>::JobNode* KovBasicQ<T, I>::FindNoLock(T* item) const {
  JobNode* lpNode = mBuckets[BucketOfNoLock(item)];
  while (lpNode != nullptr && lpNode->mJob != item) lpNode = lpNode->mHashNext;
  return lpNode;
}

template <class T, class I>
void KovBasicQ<T, I>::IndexInsertNoLock(JobNode* node) {
  if (static_cast<size_t>(mSize) + 1 > mBuckets.size()) {
    // Double the table and rehash every entry (all of them are in the list).
    mBuckets.assign(mBuckets.size() * 2, nullptr);
    for (JobNode* lpNode = mList; lpNode != nullptr; lpNode = lpNode->mNext) {
      JobNode*& lpHead = mBuckets[BucketOfNoLock(lpNode->mJob)];
      lpNode->mHashNext = lpHead;
      lpHead = lpNode;
    }
  }
  JobNode*& lpHead = mBuckets[BucketOfNoLock(node->mJob)];
  node->mHashNext = lpHead;
  lpHead = node;
}

template <class T, class I>
void KovBasicQ<T, I>::IndexEraseNoLock(JobNode* node) {
  JobNode** lppLink = &mBuckets[BucketOfNoLock(node->mJob)];
  while (*lppLink != nullptr && *lppLink != node) lppLink = &(*lppLink)->mHashNext;
  if (*lppLink == node) *lppLink = node->mHashNext;
}

template <class T, class I>
typename KovBasicQ<T, I>::JobNode* KovBasicQ<T, I>::FirstWaitingFromNoLock(JobNode* from) const {
  while (from != nullptr && from->mMark >= 0) from = from->mNext;
  return from;
}

template <class T, class I>
void KovBasicQ<T, I>::StopWaitingNoLock(JobNode* node) {
  // Counts are released only under the lock, so a missing count here means
  // a GetNext caller has taken it and is on its way to the lock; that caller
  // settles the debt instead of taking an entry.
  if (!mpWaitingCount->TryWait()) ++mCountDebt;
  --mWaiting;
  node->mMark = 0;
  if (mpFirstWaiting == node) mpFirstWaiting = FirstWaitingFromNoLock(node->mNext);
}

template class KovBasicQ<IKovZunCommand, KovZunCommandInfo>;
