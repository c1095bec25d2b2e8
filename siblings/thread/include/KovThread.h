#pragma once
// KovThread: a real operating-system thread owned by the thread manager and
// lent to pools. It runs one task at a time: Start runs the task assigned to
// it; when Run returns the thread is idle again (the pool that lent it then
// gives it back to the manager, KovThreadMgr::CheckIn).
//
// Thread safety: every operation may be called from any thread; an internal
// mutex guards the task, the busy flag and the information handle.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "KovTask.h"
#include "KovThreadInfo.h"

class KovThreadMgr;

class KovThread {
 public:
  KovThread(KovThreadMgr& mgr, int id);
  ~KovThread();  // stops and joins the operating-system thread
  KovThread(const KovThread&) = delete;
  KovThread& operator=(const KovThread&) = delete;

  // Assigns the task to run next (not owned) and a call-back run on this
  // thread once the task's Run has returned (may be empty).
  void SetTask(KovTask* task, std::function<void(KovThread*, HRESULT)> onDone = {});
  // Starts the assigned task; false when there is none or one is running.
  bool Start();
  // Cancels the running task (sets its flag, wakes its Sleep, calls CancelLog).
  void CancelTask();
  // True when no task runs now or the running one ended within `ms`.
  bool WaitForTaskCompletion(uint32_t ms);
  bool IsBusy() const;
  void SetThreadInfoHandle(KovThreadInfo* info);
  KovThreadInfo* GetThreadInfoHandle() const;
  KovTask* GetTask() const;
  int GetId() const { return mId; }
  std::thread::id GetSystemId() const { return mThread.get_id(); }

 private:
  void Loop();

  KovThreadMgr& mMgr;
  const int mId;
  mutable std::mutex mMutex;  // guards every member below
  std::condition_variable mCv;
  KovTask* mpTask = nullptr;
  std::function<void(KovThread*, HRESULT)> mOnDone;
  KovThreadInfo* mpInfo = nullptr;
  bool mStartRequested = false;
  bool mBusy = false;
  bool mQuit = false;
  std::thread mThread;
};
