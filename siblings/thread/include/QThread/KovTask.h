#pragma once
// KovTask: the base of every task a thread of the thread library runs.
//
// A task is run by one thread at a time. Cancelling it (KovThread::CancelTask,
// or a pool releasing its thread) sets the flag that IsCanceled reports and
// wakes a Sleep in progress; Run is expected to notice and return. A cancel
// that comes before Run starts is kept: Run then finds the task cancelled.
//
// Thread safety: Cancel, IsCanceled and the wake-up of Sleep may be used from
// any thread; everything else belongs to the thread running the task.
// Copies start uncancelled and attached to no thread.
//
// Ownership: whoever hands a task to a pool or thread says who deletes it
// (see KovBasicThreadPool); the thread library never deletes a task it was
// only lent.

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
  virtual ~KovTask();
  // Called by the library when the task is cancelled (after the flag is set);
  // the base does nothing. Runs on the cancelling thread, possibly with the
  // pool's lock held: it must not call back into the pool or the thread.
  virtual void CancelLog() {}

  // The thread running the task; E_FAIL (and null) while no thread runs it,
  // E_POINTER for a null output.
  HRESULT GetThread(KovThread** ppThread);
  // Writes the cancel flag; E_POINTER for a null output.
  HRESULT IsCanceled(bool* pCanceled);
  // A fault for tests of the tasks' callers: while a hook is installed,
  // IsCanceled(bool*) asks it first, and an answer other than S_OK is
  // returned without writing the flag (a failure, or S_FALSE: a success that
  // yields nothing). The hook runs on the calling thread, with the task, and
  // must be safe on any thread. Process-wide; null removes it.
  using CancelCheckFault = HRESULT (*)(KovTask& task);
  static void SetCancelCheckFault(CancelCheckFault fault);
  bool IsCanceled() const { return mCanceled.load(std::memory_order_acquire); }
  // The cancel flag itself, for waits that give up once it is set; valid as
  // long as the task.
  const std::atomic<bool>& GetCancelFlag() const { return mCanceled; }
  // Sleeps `ms` milliseconds of the process clock (0xFFFFFFFF: until
  // cancelled), or until cancelled. Returns at once when already cancelled.
  void Sleep(uint32_t ms);
  // Sleeps until the process clock reaches `clockMs` (milliseconds since
  // 1970 UTC), or until cancelled.
  void SleepUntil(int64_t clockMs);

  // Used by the thread library.
  // Sets the cancel flag and wakes a Sleep in progress (no lost wake-up: the
  // flag is set before a sleeper is looked for, and a sleeper holds the
  // sleep's mutex from before its test of the flag until it waits).
  void Cancel();
  void ClearCancel() { mCanceled.store(false, std::memory_order_release); }
  void SetThread(KovThread* thread) { mpThread.store(thread, std::memory_order_release); }

 private:
  // What a Sleep waits on: made by the first Sleep, as most tasks never
  // sleep and many are copied for one run only (a job task's copy), so that
  // making and dropping a task costs no mutex or condition variable.
  struct SleepState {
    std::mutex mutex;  // pairs cv with changes of mCanceled
    std::condition_variable cv;
  };
  SleepState& Sleeper();

  std::atomic<bool> mCanceled{false};
  std::atomic<KovThread*> mpThread{nullptr};
  std::atomic<SleepState*> mpSleep{nullptr};  // owned; null until the first Sleep
};
