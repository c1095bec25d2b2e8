#include "ConsumerTasks.h"

#include "ConsumerHost.h"

HRESULT StepTask::Run() {
  if (!GetJob()) return E_POINTER;
  if (mTaskId == ConsumerHost::kFetchTask) mHost.WaitAtFetchGate();
  mHost.OnStepRun(mTaskId);
  return S_OK;
}

HRESULT ReEnterTask::Run() {
  KovJob* job = GetJob();
  if (!job) return E_POINTER;
  // Only the call that routes step 0 ends the job; once ReEnter has handed
  // the job to a PU, another worker may already own it.
  int32_t step = -1;
  (void)job->GetCurrentStepIdToRun(&step, nullptr);
  const HRESULT hr = mHost.Executor().ReEnter(job);
  if (step == KovJobExec::kStepDone) mHost.OnJobFinished(hr);
  return hr;
}

HRESULT GovernorTask::Run() {
  SetOutcome(0);
  return S_OK;
}

HRESULT LocalTask::Run() {
  KovJob* job = GetJob();
  if (!job) return E_POINTER;
  const HRESULT hr = job->CompleteStep(S_OK);
  if (FAILED(hr)) return hr;
  return mHost.Executor().ReEnter(job);
}

HRESULT NoticeTask::Run() {
  mHost.OnUnexpectedNotice();
  return S_OK;
}
