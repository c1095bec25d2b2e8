#pragma once
// The consumer's job tasks. The system copies each prototype (Clone) and runs
// the copies on PU workers, the executor's caller or the timer thread; every
// copy keeps a pointer to the ConsumerHost, which outlives them all.

#include <KovJobExec/KovJobExec.h>

class ConsumerHost;

// The part every task shares: the host and a copy of the derived task.
template <class Derived>
class ConsumerTask : public KovJobTask {
 public:
  explicit ConsumerTask(ConsumerHost& host) : mHost(host) {}
  HRESULT Clone(KovTask** ppTask) override {
    if (!ppTask) return E_POINTER;
    *ppTask = new Derived(static_cast<const Derived&>(*this));
    return S_OK;
  }

 protected:
  ConsumerHost& mHost;
};

// One step of a job: tells the host which task ran (the first step waits at
// the host's gate first).
class StepTask final : public ConsumerTask<StepTask> {
 public:
  StepTask(ConsumerHost& host, int taskId) : ConsumerTask(host), mTaskId(taskId) {}
  HRESULT Run() override;

 private:
  int mTaskId;
};

// Runs after every step: hands the job back to the executor.
class ReEnterTask final : public ConsumerTask<ReEnterTask> {
 public:
  using ConsumerTask::ConsumerTask;
  HRESULT Run() override;
};

// The governors: let every job go on.
class GovernorTask final : public ConsumerTask<GovernorTask> {
 public:
  using ConsumerTask::ConsumerTask;
  HRESULT Run() override;
};

// The executor's local task (step 2 and the error steps): completes the step
// in the calling thread and routes the job on.
class LocalTask final : public ConsumerTask<LocalTask> {
 public:
  using ConsumerTask::ConsumerTask;
  HRESULT Run() override;
};

// Runs for a job of a resumed project, and for a job whose time-out fell
// due; the consumer parks no job and sets no time-out, so both only count.
class NoticeTask final : public ConsumerTask<NoticeTask> {
 public:
  using ConsumerTask::ConsumerTask;
  HRESULT Run() override;
};
