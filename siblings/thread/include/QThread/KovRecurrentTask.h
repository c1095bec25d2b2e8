#pragma once
// A task that runs another task once per period until cancelled: the first
// run at once, then one at each period boundary counted from the start (a
// run that overruns is followed by the next one at once, without catching
// up on the periods it missed). Between runs it waits in KovTask::Sleep, so a
// cancel ends it promptly; the cancel is passed on to the repeated task as
// well. A period of 0 is taken as 1 millisecond, so it cannot spin.
//
// Ownership: it owns the task it repeats. Thread safety as KovTask; the run
// count is atomic.

#include <atomic>
#include <cstdint>
#include <memory>

#include "QThread/KovTask.h"

class KovRecurrentTask : public KovTask {
 public:
  // `id` names the owner (a command PU passes its id); `task` is taken over.
  KovRecurrentTask(int id, KovTask* task, uint32_t periodMs);
  // Runs the repeated task until cancelled; S_OK, or E_POINTER without a
  // task to repeat.
  HRESULT Run() override;
  // A new recurrent task over a clone of the repeated task.
  HRESULT Clone(KovTask** ppTask) override;
  // Passes the cancel on to the repeated task.
  void CancelLog() override;
  int GetId() const { return mId; }
  uint32_t GetPeriodMs() const { return mPeriodMs; }
  KovTask* GetTask() const { return mpTask.get(); }
  // Number of times the repeated task has run (for tests and diagnostics).
  uint64_t GetRunCount() const { return mRuns.load(); }

 private:
  const int mId;
  const std::unique_ptr<KovTask> mpTask;
  const uint32_t mPeriodMs;
  std::atomic<uint64_t> mRuns{0};
};
