/*
 * Each Run fetches the job attached to its task and passes it, or its id, to one DemoHost method
 * on the calling thread. Finished work goes to OnStepDone, while the PU and local tasks send the
 * job on through Route. The governor answers through its outcome, and the time-out task's Close
 * ends the wait of an overrunning work task.
 */
#include "DemoJobTasks.h"

#include <chrono>

#include "DemoHost.h"
#include "QJob/KovJob.h"

namespace KovDemo {

HRESULT DemoWorkTask::Run() {
  KovJob* job = GetJob();
  if (!job) return E_POINTER;
  if (mSpec.overrun) {
    // Waits until the job's time-out closes it (or the task is cancelled).
    mHost.WaitUntilClosed(job->GetId(), *this);
  } else {
    const uint32_t ms = mHost.RandomMs(mSpec.minMs, mSpec.maxMs);
    if (mSpec.cpu) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      // Volatile keeps the compiler from dropping these otherwise unused writes.
      volatile uint64_t sink = 0;
      while (std::chrono::steady_clock::now() < end) sink = sink + 1;
    } else {
      Sleep(ms);
    }
  }
  mHost.OnStepDone(job);
  return S_OK;
}
HRESULT DemoPUTask::Run() {
  KovJob* job = GetJob();
  if (!job) return E_POINTER;
  return mHost.Route(job);
}
HRESULT DemoGovernorTask::Run() {
  KovJob* job = GetJob();
  int32_t project = 0;
  // A missing job or unreadable project id gives outcome 0.
  if (job && SUCCEEDED(job->GetProjectId(&project)) && mHost.IsHeld(project)) SetOutcome(2);
  else SetOutcome(0);
  return S_OK;
}
HRESULT DemoLocalTask::Run() {
  KovJob* job = GetJob();
  if (!job) return E_POINTER;
  HRESULT hr = job->CompleteStep(S_OK);
  if (FAILED(hr)) return hr;
  return mHost.Route(job);
}
HRESULT DemoResumeTask::Run() {
  if (GetJob()) mHost.OnResumed(GetJob());
  return S_OK;
}
HRESULT DemoTimeOutJobTask::Run() {
  KovJob* job = GetJob();
  if (!job) return E_POINTER;
  mHost.Close(job->GetId());
  return S_OK;  // closed: the job ends through its error step
}
}  // namespace KovDemo
