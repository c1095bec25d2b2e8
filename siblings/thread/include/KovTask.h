#pragma once
// KovTask: the base of every task a thread of the thread library runs.
//
// A task is run by one thread at a time. Cancelling it (KovThread::CancelTask,
// or a pool releasing its thread) sets the flag that IsCanceled reports and
// wakes a Sleep in progress; Run is expected to notice and return.
//
// Thread safety: Cancel, IsCanceled and the wake-up of Sleep may be used from
// any thread; everything else belongs to the thread running the task.
// Copies start uncancelled and attached to no thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "QCom/Com.h"

class KovThread;

class KovTask {
 public:
  KovTask() = default;
  KovTask(const KovTask&) : KovTask() {}
  KovTask& operator=(const KovTask&) { return *this; }

  // Virtual operations, in slot order.
  virtual HRESULT Run() = 0;
  // A new copy that the caller owns; E_POINTER for a null output.
  virtual HRESULT Clone(KovTask** ppTask) = 0;
  virtual ~KovTask() = default;
  // Called by the library when the task is cancelled (after the flag is set);
  // the base does nothing.
  virtual void CancelLog() {}

  // The thread running the task, or null.
  HRESULT GetThread(KovThread** ppThread);
  HRESULT IsCanceled(bool* pCanceled);
  bool IsCanceled() const { return mCanceled.load(std::memory_order_acquire); }
  // Sleeps `ms` milliseconds of the process clock, or until cancelled.
  void Sleep(uint32_t ms);

  // Used by the thread library.
  void Cancel();
  void ClearCancel() { mCanceled.store(false, std::memory_order_release); }
  void SetThread(KovThread* thread) { mpThread.store(thread, std::memory_order_release); }

 private:
  std::atomic<bool> mCanceled{false};
  std::atomic<KovThread*> mpThread{nullptr};
  std::mutex mSleepMutex;  // guards nothing but the sleep's wait
  std::condition_variable mSleepCv;
};
