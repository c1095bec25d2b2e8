#pragma once
// The sample host's job tasks. Each is a prototype that the system copies
// (Clone) and runs on a worker thread, the executor's thread or the timer's
// thread; a copy keeps a pointer to the DemoHost, which outlives every task.

#include <cstdint>
#include <random>

#include "DemoConfig.h"
#include "KovJobTask.h"

namespace KovDemo {

class DemoHost;

// One step of simulated work: a few milliseconds of CPU or of waiting; an
// overrunning step waits until its job is closed by its time-out.
class DemoWorkTask final : public KovJobTask {
 public:
  DemoWorkTask(DemoHost& host, JobTaskSpec spec) : mHost(host), mSpec(std::move(spec)) {}
  HRESULT Run() override;
  HRESULT Clone(KovTask** ppTask) override;
  std::u16string Describe() const override { return u"DemoWorkTask"; }

 private:
  DemoHost& mHost;
  JobTaskSpec mSpec;
};

// Runs after every step with the job attached: hands the job back to the
// executor, which routes its next step.
class DemoPUTask final : public KovJobTask {
 public:
  explicit DemoPUTask(DemoHost& host) : mHost(host) {}
  HRESULT Run() override;
  HRESULT Clone(KovTask** ppTask) override;

 private:
  DemoHost& mHost;
};

// The governors: holds every job of the held project (outcome 2).
class DemoGovernorTask final : public KovJobTask {
 public:
  explicit DemoGovernorTask(DemoHost& host) : mHost(host) {}
  HRESULT Run() override;
  HRESULT Clone(KovTask** ppTask) override;

 private:
  DemoHost& mHost;
};

// The executor's local task (steps 2, 10 and 11 without a PU): finishes the
// step in the calling thread and routes the job on.
class DemoLocalTask final : public KovJobTask {
 public:
  explicit DemoLocalTask(DemoHost& host) : mHost(host) {}
  HRESULT Run() override;
  HRESULT Clone(KovTask** ppTask) override;

 private:
  DemoHost& mHost;
};

// Runs for each job of a resumed project before it re-enters.
class DemoResumeTask final : public KovJobTask {
 public:
  explicit DemoResumeTask(DemoHost& host) : mHost(host) {}
  HRESULT Run() override;
  HRESULT Clone(KovTask** ppTask) override;

 private:
  DemoHost& mHost;
};

// Closes a job whose time-out fell due (runs on the job manager's timer thread).
class DemoTimeOutJobTask final : public KovJobTask {
 public:
  explicit DemoTimeOutJobTask(DemoHost& host) : mHost(host) {}
  HRESULT Run() override;
  HRESULT Clone(KovTask** ppTask) override;

 private:
  DemoHost& mHost;
};

}  // namespace KovDemo
