#pragma once
// The sample host's job tasks. Each is a prototype that the system copies
// (Clone) and runs on a worker thread, the executor's thread or the timer's
// thread; a copy keeps a pointer to the DemoHost, which outlives every task.

#include <atomic>
#include <cstdint>

#include "DemoConfig.h"
#include "QJob/KovJobTask.h"

namespace KovDemo {

class DemoHost;

// Counts the host's job tasks alive, prototypes and the system's copies, so
// that the host can tell after shut-down that the system deleted every one.
class DemoCountedTask : public KovJobTask {
 public:
  DemoCountedTask() { sLive.fetch_add(1); }
  DemoCountedTask(const DemoCountedTask& other) : KovJobTask(other) { sLive.fetch_add(1); }
  DemoCountedTask& operator=(const DemoCountedTask&) = delete;
  ~DemoCountedTask() override { sLive.fetch_sub(1); }

  static int64_t LiveCount() { return sLive.load(); }

 private:
  static inline std::atomic<int64_t> sLive{0};
};

// The common part of the host's job tasks: the host they report to and the
// copy the system asks for (a copy of the derived task).
template <class Derived>
class DemoTask : public DemoCountedTask {
 public:
  explicit DemoTask(DemoHost& host) : mHost(host) {}
  HRESULT Clone(KovTask** ppTask) override {
    if (!ppTask) return E_POINTER;
    *ppTask = new Derived(static_cast<const Derived&>(*this));
    return S_OK;
  }

 protected:
  DemoHost& mHost;
};

// One step of simulated work: a few milliseconds of CPU or of waiting; an
// overrunning step waits until its job is closed by its time-out.
class DemoWorkTask final : public DemoTask<DemoWorkTask> {
 public:
  DemoWorkTask(DemoHost& host, JobTaskSpec spec) : DemoTask(host), mSpec(std::move(spec)) {}
  HRESULT Run() override;
  std::u16string Describe() const override { return u"DemoWorkTask"; }

 private:
  JobTaskSpec mSpec;
};

// Runs after every step with the job attached: hands the job back to the
// executor, which routes its next step.
class DemoPUTask final : public DemoTask<DemoPUTask> {
 public:
  using DemoTask::DemoTask;
  HRESULT Run() override;
};

// The governors: holds every job of the held project (outcome 2).
class DemoGovernorTask final : public DemoTask<DemoGovernorTask> {
 public:
  using DemoTask::DemoTask;
  HRESULT Run() override;
};

// The executor's local task (step 2, and steps 10 and 11 where no PU serves
// them): finishes the step in the calling thread and routes the job on.
class DemoLocalTask final : public DemoTask<DemoLocalTask> {
 public:
  using DemoTask::DemoTask;
  HRESULT Run() override;
};

// Runs for each job of a resumed project before it re-enters.
class DemoResumeTask final : public DemoTask<DemoResumeTask> {
 public:
  using DemoTask::DemoTask;
  HRESULT Run() override;
};

// Closes a job whose time-out fell due (runs on the job manager's timer thread).
class DemoTimeOutJobTask final : public DemoTask<DemoTimeOutJobTask> {
 public:
  using DemoTask::DemoTask;
  HRESULT Run() override;
};

}  // namespace KovDemo
