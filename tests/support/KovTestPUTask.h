#pragma once
// The PU task of the tests that run jobs on real PUs: after each step it hands
// the job back to the executor and counts the jobs it finishes.

#include "KovJob.h"
#include "jobs/KovJobExec.h"
#include "support/KovTestCounter.h"
#include "support/KovTestJobTask.h"

namespace KovTest {

// A new PU task (the caller hands it to PUManager::InitPUs). `exec` and
// `finished` must outlive every PU built with it.
inline KovTestJobTask* MakeReEnteringPUTask(KovJobExec& exec, Counter& finished) {
  return new KovTestJobTask([&exec, &finished](KovTestJobTask& t) {
    KovJob* job = t.GetJob();
    // Only the call that routes step 0 finishes the job; once ReEnter has
    // handed the job on, another worker may already own it.
    int32_t step = -1;
    (void)job->GetCurrentStepIdToRun(&step, nullptr);
    const HRESULT hr = exec.ReEnter(job);
    if (step == 0) finished.Add();
    return hr;
  });
}

}  // namespace KovTest
