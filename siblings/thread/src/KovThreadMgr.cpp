/*
 * Lends threads out and takes them back for reuse. CheckOut prefers an idle thread and makes one
 * only when none is idle. CheckIn moves a thread to the idle list, or, while its task runs, leaves
 * it lent until the thread checks itself in. mThreads owns the threads, mIdle and mLent only point
 * to them, and mMutex guards all three.
 */
#include "QThread/KovThreadMgr.h"

#include <algorithm>

KovThreadMgr::KovThreadMgr(uint32_t maxThreads) : mMax(maxThreads) {}

KovThreadMgr::~KovThreadMgr() {
  std::vector<std::unique_ptr<KovThread>> threads;
  {
    QSynch::MutexLock guard(mMutex);
    mDestroying = true;
    // Moved out so that the joins run without mMutex: a thread ending with a pending check-in
    // calls CheckIn, which takes that lock and then finds nothing lent.
    threads.swap(mThreads);
    mIdle.clear();
    mLent.clear();
  }
  // A task still running would keep its thread from being joined.
  for (auto& thread : threads) thread->CancelTask();
  threads.clear();  // each destructor joins its thread
}

HRESULT KovThreadMgr::SetThreadBalanceMode(bool on) {
  QSynch::MutexLock guard(mMutex);
  mBalance = on;
  return S_OK;
}

HRESULT KovThreadMgr::SetMaxThreads(uint32_t maxThreads) {
  if (maxThreads == 0) return E_INVALIDARG;
  QSynch::MutexLock guard(mMutex);
  // Lowering recalls no thread: with 5 lent and a new maximum of 3, CheckOut returns null until
  // only 2 are out.
  mMax = maxThreads;
  return S_OK;
}

KovThread* KovThreadMgr::CheckOut() {
  QSynch::MutexLock guard(mMutex);
  if (mDestroying || mLent.size() >= mMax) return nullptr;
  KovThread* thread;
  if (!mIdle.empty()) {
    thread = mIdle.back();
    mIdle.pop_back();
  } else {
    mThreads.push_back(std::make_unique<KovThread>(*this, mNextId++));
    thread = mThreads.back().get();
  }
  mLent.insert(thread);
  return thread;
}

void KovThreadMgr::CheckIn(KovThread* thread) {
  if (thread == nullptr) return;
  QSynch::MutexLock guard(mMutex);
  if (mLent.count(thread) == 0) return;
  // A busy thread has its task cancelled and comes back through CheckIn
  // when the task ends.
  if (thread->PrepareForCheckIn()) {
    mLent.erase(thread);
    mIdle.push_back(thread);
  }
}

bool KovThreadMgr::GetThreadBalanceMode() const {
  QSynch::MutexLock guard(mMutex);
  return mBalance;
}

uint32_t KovThreadMgr::GetMaxThreads() const {
  QSynch::MutexLock guard(mMutex);
  return mMax;
}

uint32_t KovThreadMgr::GetThreadsOut() const {
  QSynch::MutexLock guard(mMutex);
  return static_cast<uint32_t>(mLent.size());
}

uint32_t KovThreadMgr::GetThreadsMade() const {
  QSynch::MutexLock guard(mMutex);
  return static_cast<uint32_t>(mThreads.size());
}
