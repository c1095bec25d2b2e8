#pragma once
// The PU task of the tests that run jobs on real PUs: after each step it hands
// the job back to the executor and counts the jobs it finishes.

#include <functional>

#include "QJob/KovJob.h"
#include "jobs/KovJobExec.h"
#include "support/KovTestCounter.h"
#include "support/KovTestJobTask.h"

namespace KovTest {

// What the host's PU task does once ReEnter has answered for `job`: `step`
// is the step the job reported before it was handed back (0: this call
// finished it), `reEntered` the executor's answer. Its result is the PU
// task's result. It runs on PU worker threads and may throw.
using AfterReEnter = std::function<HRESULT(KovJob* job, int32_t step, HRESULT reEntered)>;

// A new PU task (the caller hands it to PUManager::InitPUs) that hands each
// job back to `exec` and then runs `after`. `exec` must outlive every PU
// built with it.
inline KovTestJobTask* MakeReEnteringPUTask(KovJobExec& exec, AfterReEnter after) {
  return new KovTestJobTask([&exec, after = std::move(after)](KovTestJobTask& t) {
    KovJob* job = t.GetJob();
    // Only the call that routes step 0 finishes the job; once ReEnter has
    // handed the job on, another worker may already own it.
    int32_t step = -1;
    (void)job->GetCurrentStepIdToRun(&step, nullptr);
    const HRESULT hr = exec.ReEnter(job);
    return after(job, step, hr);
  });
}

// The same, counting in `finished` the jobs it finishes. `finished` must
// outlive every PU built with it.
inline KovTestJobTask* MakeReEnteringPUTask(KovJobExec& exec, Counter& finished) {
  return MakeReEnteringPUTask(exec, [&finished](KovJob*, int32_t step, HRESULT hr) {
    if (step == 0) finished.Add();
    return hr;
  });
}

}  // namespace KovTest
