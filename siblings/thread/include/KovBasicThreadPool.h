#pragma once
// KovBasicThreadPool: a pool of threads lent by the thread manager, one task
// per thread. Threads can be added and released one at a time while the
// pool runs. A thread whose task's Run returns goes back to the manager and
// leaves the pool. Destroying the pool releases all threads, waits for their
// tasks to end and gives them back; it deletes the tasks it owns.
//
// Thread safety: every operation may be called from any thread, also from a
// task of the pool (ReleaseThread(KovThread*) is meant for that). One mutex
// guards the thread and task lists; no lock is held while a task runs or
// while the pool waits.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KovThreadMgr.h"
#include "KovThreadPool.h"

class KovBasicThreadPool : public KovThreadPool {
 public:
  // `threadCount` threads are taken from the manager when the tasks are set
  // (SetTask) or, with a task given here, at construction (each thread runs
  // a copy of `task`, which is taken over). `minThreads`/`maxThreads` bound
  // AddThread and ReleaseThread. `ownsTasks`: the pool deletes its tasks.
  // `startNow`: threads start as soon as they have tasks.
  KovBasicThreadPool(std::u16string name, KovThreadMgr& mgr, int id, int threadCount, int minThreads,
                     int maxThreads, KovTask* task, bool ownsTasks, bool startNow);
  ~KovBasicThreadPool() override;

  // Gives each thread one task of `tasks`, taking threads from the manager up
  // to the pool's thread count (`count` 0xFFFFFFFF: as many as there are
  // tasks). The pool takes the tasks over when `ownsTasks`.
  bool SetTask(std::vector<KovTask*>& tasks, uint32_t count, bool ownsTasks);
  // Lets the caller's own thread go (used by a task on its own thread): the
  // thread leaves the pool and is given back when its task returns.
  bool ReleaseThread(KovThread* thread);

  bool AddThread(std::vector<int>& threadIds, KovTask* task, bool start) override;
  bool AddThread(KovTask* task, bool start) override;
  bool ReleaseThread(std::vector<int>& threadIds) override;
  bool ReleaseThread() override;
  bool Freeze() override;
  bool Defreeze() override;
  bool Start() override;
  int Size() override;
  HRESULT GetThreadInfo(std::vector<KovThreadInfo*>& infos) override;
  bool ReleaseAll() override;
  bool WaitForThreadsCompletion(uint32_t ms) override;
  bool WaitForReleasedCompletion(uint32_t ms) override;
  std::u16string GetName() override { return mName; }
  int GetMinThreads() override;
  int GetMaxThreads() override;
  bool IsBasicThreadPool() override { return true; }
  KovThread* FindThreadById(int id) override;
  void SetMinThreads(int minThreads) override;
  void SetMaxThreads(int maxThreads) override;

  int GetId() const { return mId; }
  int GetReleasedCount();

 protected:
  struct Slot {
    KovThread* thread = nullptr;
    KovTask* task = nullptr;
    bool running = false;
    bool released = false;
  };
  // Takes a thread for `task` and adds it; with mMutex held.
  bool AddSlotNoLock(KovTask* task, bool start);
  void OnTaskDone(KovThread* thread);
  bool WaitFor(uint32_t ms, bool released);

  const std::u16string mName;
  KovThreadMgr& mMgr;
  const int mId;
  std::mutex mMutex;  // guards every member below
  std::condition_variable mCv;
  std::vector<Slot> mSlots;
  int mThreadCount;
  int mMinThreads;
  int mMaxThreads;
  bool mOwnsTasks;
  bool mStartNow;
  bool mStarted = false;
  bool mFrozen = false;
};
