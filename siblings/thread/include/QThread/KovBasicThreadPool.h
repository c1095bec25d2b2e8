#pragma once
// KovBasicThreadPool: a pool of threads lent by the thread manager, one task
// per thread. The pool takes its threads from the manager when it is built
// (`threadCount` of them, fewer when the manager refuses), so Size tells how
// many tasks to hand it with SetTask. Threads can be added and released one
// at a time while the pool runs. A thread whose task's Run returns goes back
// to the manager and leaves the pool. Releasing a thread cancels its task and
// moves the thread to the released set until the task has returned; a thread
// whose task never started goes back to the manager at once. Destroying the
// pool releases all threads, waits (without limit) for their tasks to end,
// gives them back and deletes the tasks it owns.
//
// Thread safety: every operation may be called from any thread, also from a
// task of the pool (ReleaseThread(KovThread*) is meant for that). mMutex
// guards the slots and the settings. The pool calls into the manager and
// into its threads with mMutex held (lock order: pool, manager, thread) and
// into a task only to cancel it (Cancel, CancelLog); no lock is held while a
// task runs, and the waits release mMutex while they wait. The destructor
// must not run on a thread of the pool.
//
// Ownership: with `ownsTasks` the pool deletes every task handed to it (also
// one it refuses), once the task's thread has let it go; without, the caller
// keeps them and must keep them alive until the pool has let them go.

#include <condition_variable>
#include <memory>
#include <string>
#include <vector>

#include "QSynch/Mutex.h"
#include "QThread/KovThreadMgr.h"
#include "QThread/KovThreadPool.h"

class KovBasicThreadPool : public KovThreadPool {
 public:
  // `threadCount` threads are taken from the manager now. With a task given
  // here, each of them runs a copy of `task` (the pool takes `task` over and
  // deletes it with the pool). `minThreads`/`maxThreads` bound ReleaseThread
  // and AddThread (a bound of 0 or less: none). `ownsTasks`: the pool deletes
  // its tasks. `startNow`: threads start as soon as they have tasks.
  KovBasicThreadPool(std::u16string name, KovThreadMgr& mgr, int id, int threadCount, int minThreads,
                     int maxThreads, KovTask* task, bool ownsTasks, bool startNow);
  ~KovBasicThreadPool() override;
  KovBasicThreadPool(const KovBasicThreadPool&) = delete;
  KovBasicThreadPool& operator=(const KovBasicThreadPool&) = delete;

  // Gives each thread without a task one task of `tasks` (the first `count`
  // of them; 0xFFFFFFFF: all), taking further threads from the manager when
  // there are more tasks than threads; threads left without a task go back
  // to the manager. `ownsTasks` replaces the pool's ownership setting. False
  // when the manager had no thread for some task (that task is deleted when
  // the pool owns its tasks).
  bool SetTask(std::vector<KovTask*>& tasks, uint32_t count, bool ownsTasks);
  // Lets the given thread go (used by a task on its own thread): its task is
  // cancelled, the thread leaves the pool and is given back when the task
  // returns. False when the thread is not one of the pool's own or the pool
  // is at its minimum.
  bool ReleaseThread(KovThread* thread);

  bool AddThread(std::vector<int>& threadIds, KovTask* task, bool start) override;
  bool AddThread(KovTask* task, bool start) override;
  bool ReleaseThread(std::vector<int>& threadIds) override;
  bool ReleaseThread() override;
  // A frozen pool starts no task; Defreeze starts those held back.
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
  // Threads released whose tasks have not yet returned.
  int GetReleasedCount();

 protected:
  struct Slot {
    KovThread* thread = nullptr;
    KovTask* task = nullptr;
    bool running = false;   // started; the thread will report its end
    bool released = false;  // cancelled, waiting for the task to return
    bool owned = false;     // the pool deletes the task
  };
  // Takes a thread from the manager for `task` (may be null; deleted with
  // the slot when `owned`) and adds it. False when the manager has none (an
  // owned task is then deleted).
  bool AddSlotNoLock(KovTask* task, bool owned, bool start) KOV_REQUIRES(mMutex);
  // Starts the slot's task unless it has none, runs already or the pool is
  // frozen.
  void StartSlotNoLock(Slot& slot) KOV_REQUIRES(mMutex);
  // Releases the slot at `index`: a running task is cancelled and the slot
  // marked released; a slot whose task never started is removed at once.
  void ReleaseSlotNoLock(size_t index) KOV_REQUIRES(mMutex);
  // Removes the slot at `index`, deletes its task when owned and gives its
  // thread back to the manager.
  void RemoveSlotNoLock(size_t index) KOV_REQUIRES(mMutex);
  // Index of the pool's own (not released) slot running on `thread`, or -1.
  int FindOwnSlotNoLock(const KovThread* thread) const KOV_REQUIRES(mMutex);
  int OwnCountNoLock() const KOV_REQUIRES(mMutex);
  // Called on `thread` once its task's Run has returned.
  void OnTaskDone(KovThread* thread) KOV_EXCLUDES(mMutex);
  bool WaitFor(uint32_t ms, bool released) KOV_EXCLUDES(mMutex);

  // Set at construction.
  const std::u16string mName;
  KovThreadMgr& mMgr;
  const int mId;
  const std::string mThreadName;  // the name the pool's threads carry
  std::unique_ptr<KovTask> mpPrototype;  // the task given to the constructor

  QSynch::Mutex mMutex;  // guards every member below
  std::condition_variable mCv;  // signalled whenever a slot is removed
  std::vector<Slot> mSlots KOV_GUARDED_BY(mMutex);
  int mThreadCount KOV_GUARDED_BY(mMutex);
  int mMinThreads KOV_GUARDED_BY(mMutex);
  int mMaxThreads KOV_GUARDED_BY(mMutex);
  bool mOwnsTasks KOV_GUARDED_BY(mMutex);
  bool mStartNow KOV_GUARDED_BY(mMutex);
  bool mStarted KOV_GUARDED_BY(mMutex) = false;
  bool mFrozen KOV_GUARDED_BY(mMutex) = false;
};
