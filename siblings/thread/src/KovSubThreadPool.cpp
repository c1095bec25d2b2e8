/*
 * Adds threads to a pool and releases them by id under mMutex, and supplies the function that
 * creates pools. Creation goes through a replaceable atomic factory, which builds a real pool by
 * default, and an armed countdown can make it throw instead.
 */
#include "QThread/KovSubThreadPool.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "QBase/CallCountdown.h"

bool KovSubThreadPool::AddThread(std::vector<int>& threadIds, KovTask* task, bool start) {
  if (task == nullptr) return false;
  QSynch::MutexLock guard(mMutex);
  // A maximum of 0 or less sets no limit. At the limit an owned task is deleted here, so the
  // caller must not touch it after this false.
  if (mMaxThreads > 0 && OwnCountNoLock() >= mMaxThreads) {
    if (mOwnsTasks) delete task;
    return false;
  }
  if (!AddSlotNoLock(task, mOwnsTasks, start)) return false;
  threadIds.push_back(mSlots.back().thread->GetId());
  return true;
}

bool KovSubThreadPool::ReleaseThread(std::vector<int>& threadIds) {
  QSynch::MutexLock guard(mMutex);
  bool found = false;
  for (size_t i = mSlots.size(); i-- > 0;) {
    const Slot& slot = mSlots[i];
    if (slot.released) continue;
    // Ids that match no unreleased slot are ignored; one match is enough to return true.
    if (std::find(threadIds.begin(), threadIds.end(), slot.thread->GetId()) == threadIds.end()) continue;
    ReleaseSlotNoLock(i);
    found = true;
  }
  return found;
}

namespace {

KovSubThreadPool* MakeRealPool(std::u16string name, KovThreadMgr& mgr, int id, int threadCount, int minThreads,
                               int maxThreads, KovTask* task, bool ownsTasks, bool startNow) {
  return new KovSubThreadPool(std::move(name), mgr, id, threadCount, minThreads, maxThreads, task, ownsTasks,
                              startNow);
}

std::atomic<KovSubThreadPoolFactory> gFactory{&MakeRealPool};
QBase::CallCountdown gFailCreation;

}  // namespace

KovSubThreadPool* CreateKovSubThreadPool(std::u16string name, KovThreadMgr& mgr, int id, int threadCount,
                                         int minThreads, int maxThreads, KovTask* task, bool ownsTasks,
                                         bool startNow) {
  // Thrown before the factory runs, so the task has not been handed to a pool.
  if (gFailCreation.Fires()) throw std::bad_alloc();
  return gFactory.load(std::memory_order_acquire)(std::move(name), mgr, id, threadCount, minThreads, maxThreads, task,
                                                  ownsTasks, startNow);
}

void SetKovSubThreadPoolFactory(KovSubThreadPoolFactory factory) {
  // Null brings back the real maker, so gFactory never holds null and can be called unchecked.
  gFactory.store(factory != nullptr ? factory : &MakeRealPool, std::memory_order_release);
}

void FailKovSubThreadPoolCreationAt(int n, int count) { gFailCreation.Arm(n, count); }
