#pragma once
// KovSubThreadPool: a basic pool that also serves the thread-id forms of
// AddThread and ReleaseThread (threads named by their KovThread ids).
// Thread safety and ownership: as KovBasicThreadPool.

#include "QThread/KovBasicThreadPool.h"

class KovSubThreadPool : public KovBasicThreadPool {
 public:
  using KovBasicThreadPool::KovBasicThreadPool;
  // Adds one thread running `task`; its id is appended to `threadIds`.
  bool AddThread(std::vector<int>& threadIds, KovTask* task, bool start) override;
  using KovBasicThreadPool::AddThread;
  // Releases the pool's own threads whose ids are listed (the minimum does
  // not hold them back); false when none was found.
  bool ReleaseThread(std::vector<int>& threadIds) override;
  using KovBasicThreadPool::ReleaseThread;
};

// Where the system constructs a KovSubThreadPool (the command PU's pool) it
// goes through this factory; a test may install its own, for instance a pool
// that refuses to start. The arguments are the KovBasicThreadPool
// constructor's. Installing is meant for test set-up and tear-down.
using KovSubThreadPoolFactory = KovSubThreadPool* (*)(std::u16string name, KovThreadMgr& mgr, int id, int threadCount,
                                                      int minThreads, int maxThreads, KovTask* task, bool ownsTasks,
                                                      bool startNow);
// Builds a pool with the installed factory (`new KovSubThreadPool` by
// default); the caller owns it.
KovSubThreadPool* CreateKovSubThreadPool(std::u16string name, KovThreadMgr& mgr, int id, int threadCount,
                                         int minThreads, int maxThreads, KovTask* task, bool ownsTasks, bool startNow);
// Null restores the real constructor.
void SetKovSubThreadPoolFactory(KovSubThreadPoolFactory factory);
// A fault for tests of the factory's callers: the n-th CreateKovSubThreadPool
// from now (1 = the next; `count` calls from there, negative: every one)
// throws std::bad_alloc before anything is built or taken over, as an
// allocation of the pool that fails would; 0 turns it off.
void FailKovSubThreadPoolCreationAt(int n, int count = 1);
