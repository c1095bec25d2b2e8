#pragma once
// A task that runs another task once per period until cancelled.
// It owns the task it repeats. Thread safety as KovTask.

#include <cstdint>
#include <memory>

#include "KovTask.h"

class KovRecurrentTask : public KovTask {
 public:
  // `id` names the owner (a command PU passes its id); `task` is taken over.
  KovRecurrentTask(int id, KovTask* task, uint32_t periodMs);
  HRESULT Run() override;
  HRESULT Clone(KovTask** ppTask) override;
  int GetId() const { return mId; }
  uint32_t GetPeriodMs() const { return mPeriodMs; }
  KovTask* GetTask() const { return mpTask.get(); }
  // Number of times the repeated task has run (for tests and diagnostics).
  uint64_t GetRunCount() const { return mRuns.load(); }

 private:
  const int mId;
  std::unique_ptr<KovTask> mpTask;
  const uint32_t mPeriodMs;
  std::atomic<uint64_t> mRuns{0};
};
