#pragma once
// KovThread: a real operating-system thread owned by the thread manager and
// lent to pools. It runs one task at a time: Start runs the task assigned to
// it; when Run returns the thread is idle again and calls the call-back given
// with the task (a pool uses it to give the thread back to the manager,
// KovThreadMgr::CheckIn). The thread is named after its manager id while
// idle ("kov-thread-<id>") and with the name set by SetName while a task runs.
//
// Thread safety: every operation may be called from any thread; mMutex
// guards the task, the call-back, the state flags, the name and the
// information handle. No lock of the thread is held while a task runs, while
// the call-back runs, or while CancelTask calls into the task. A task that
// CancelTask is calling into is kept alive (pinned): the thread does not let
// it go, nor does SetTask replace it, until the call has returned.
//
// Lifetime: only the manager creates and destroys threads; destroying one
// waits for a running task to return, so cancel it first.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "QSynch/Mutex.h"
#include "QThread/KovTask.h"
#include "QThread/KovThreadInfo.h"

class KovThreadMgr;

class KovThread {
 public:
  KovThread(KovThreadMgr& mgr, int id);
  ~KovThread();  // stops and joins the operating-system thread
  KovThread(const KovThread&) = delete;
  KovThread& operator=(const KovThread&) = delete;

  // Assigns the task to run next (not owned) and a call-back run on this
  // thread once the task's Run has returned (may be empty); a null task
  // clears the assignment. False, with nothing changed, while a task is
  // started or running.
  bool SetTask(KovTask* task, std::function<void(KovThread*, HRESULT)> onDone = {});
  // Starts the assigned task; false when there is none or one is running.
  bool Start();
  // Cancels the assigned task, running or not yet started (sets its flag,
  // wakes its Sleep, then calls CancelLog); nothing when there is none.
  void CancelTask();
  // True when no task runs now or the running one ended within `ms` of the
  // process clock (0xFFFFFFFF: no limit).
  bool WaitForTaskCompletion(uint32_t ms);
  // True from Start until the task's Run has returned.
  bool IsBusy() const;
  // The information of the running task (borrowed; cleared when the task
  // ends). The thread writes its id into the record's thread number.
  void SetThreadInfoHandle(KovThreadInfo* info);
  KovThreadInfo* GetThreadInfoHandle() const;
  KovTask* GetTask() const;
  // The name the thread carries while its next tasks run (at most 15
  // characters are kept); empty restores the default name.
  void SetName(const std::string& name);
  int GetId() const { return mId; }
  std::thread::id GetSystemId() const { return mThread.get_id(); }

 private:
  friend class KovThreadMgr;
  // For the manager's CheckIn, with its lock held: an idle thread drops its
  // task, call-back, name and information and answers true; a busy one
  // cancels its task, remembers to check itself in when the task ends and
  // answers false.
  bool PrepareForCheckIn();
  void Loop() KOV_EXCLUDES(mMutex);
  std::string DefaultName() const;

  KovThreadMgr& mMgr;
  const int mId;
  mutable QSynch::Mutex mMutex;  // guards every member below except mThread
  std::condition_variable mCv;  // start requests, completion, unpinning
  KovTask* mpTask KOV_GUARDED_BY(mMutex) = nullptr;
  std::function<void(KovThread*, HRESULT)> mOnDone KOV_GUARDED_BY(mMutex);
  KovThreadInfo* mpInfo KOV_GUARDED_BY(mMutex) = nullptr;
  std::string mName KOV_GUARDED_BY(mMutex);
  int mPins KOV_GUARDED_BY(mMutex) = 0;  // CancelTask calls in progress on mpTask
  bool mStartRequested KOV_GUARDED_BY(mMutex) = false;
  bool mBusy KOV_GUARDED_BY(mMutex) = false;
  bool mCheckInPending KOV_GUARDED_BY(mMutex) = false;
  bool mQuit KOV_GUARDED_BY(mMutex) = false;
  std::thread mThread;  // set at construction, joined at destruction
};
