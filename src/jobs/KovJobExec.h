#pragma once
// KovJobExec: the job executor. It moves a job from step to step: before each
// routing it asks the governors whether the job may go on, then sends the job
// to the least-loaded PU that serves the job task of its current step. After
// the step the PU hands the job back through ReEnter, which routes the next
// step, until the job reports step 0 (done: its finish time is set). Step 2
// runs the local task in the calling thread; a step that no PU serves records
// E_KOV_NO_PU_FOR_STEP on the job and moves it to its error step, where the
// error steps 10 and 11 are handled by the local task. A job that the
// governors hold is parked (status 9) until its project is resumed.
//
// Host code that the executor runs (the governor check, through PUManager;
// the local and resume tasks) cannot throw through it: an exception is
// reported (QKovJobExec::ReportCaughtException) and becomes a failure code.
// A job whose governor check or local task threw comes back to the caller of
// Enter or ReEnter with that code and its running flag cleared, so it can be
// entered again; a resume task that throws does not keep its job parked.
//
// Thread safety: Enter, ReEnter, ResumeAutoPromptJob and ResumeProject may be
// called from any thread (the host's for a new job, a PU worker's after a
// step). The job's running flag keeps two threads from routing one job at
// once. mpLock (read/write, category 5, always taken for writing) guards the
// two parked lists; no other lock of the executor exists. Init runs before
// the first job and Destroy after the last; neither may overlap routing.
//
// Ownership: the executor owns its two task prototypes (from Init) and holds
// one reference on each parked job. The PUManager is the host's.

#include <list>
#include <memory>
#include <vector>

#include "QCom/Com.h"
#include "QSynch/RWLock.h"
#include "frame/KovExport.h"
#include "metrics/KovJobExecCounters.h"

class KovJob;
class KovJobTask;
class KovPU;
class PUManager;
struct KovJobExecMetrics;

class KOV_API KovJobExec {
 public:
  // Job-task ids with a meaning of their own to the executor.
  static constexpr int kStepDone = 0;
  static constexpr int kStepLocal = 2;
  static constexpr int kErrorStep10 = 10;
  static constexpr int kErrorStep11 = 11;
  // Status of a parked job, and the status set before an automatic-prompt
  // job is resumed.
  static constexpr int kStatusParked = 9;
  static constexpr int kStatusResumed = 0;

  explicit KovJobExec(PUManager* puManager);
  // Does not run Destroy.
  ~KovJobExec();
  KovJobExec(const KovJobExec&) = delete;
  KovJobExec& operator=(const KovJobExec&) = delete;

  // Takes over the local task (steps 2, 10, 11) and the resume task.
  void Init(KovJobTask* localTask, KovJobTask* resumeTask);
  // Releases every parked job and deletes both tasks.
  void Destroy();

  // Sets the job's running flag and routes it, unless it was running already.
  [[nodiscard]] HRESULT Enter(KovJob* job);
  // Routes the job's current step; the way back after each step.
  // S_KOV_JOB_PARKED when the governors held the job.
  [[nodiscard]] HRESULT ReEnter(KovJob* job);
  [[nodiscard]] HRESULT ResumeAutoPromptJob(KovJob* job);
  // Re-enters every parked job of the project, in the order parked.
  HRESULT ResumeProject(int projectId);
  [[nodiscard]] HRESULT CheckGoverners(KovJob* job);
  // A hook consulted before each routing; always success.
  [[nodiscard]] HRESULT CheckStepsToAdd(KovJob* job);

  // The ids of the jobs parked now, in the order they were parked (for
  // diagnostics).
  std::vector<int> GetParkedJobIds();
  // Jobs parked now and so far, for a metrics snapshot.
  HRESULT GetMetrics(KovJobExecMetrics* pMetrics);

 private:
  // One routing. `afterMissingPU`: this call re-routes a job whose previous
  // step had no PU, so a second miss stops the job instead of re-routing it
  // again (the job library might keep reporting a step no PU serves).
  HRESULT Route(KovJob* job, bool afterMissingPU);
  HRESULT Park(KovJob* job);
  // Runs the balancing check for `pu` and enters the job into it; a refused
  // job's running flag is cleared.
  HRESULT EnterPU(KovPU* pu, KovJob* job);
  // Runs a copy of `prototype` with the job in the calling thread. An
  // exception of the task is reported (under `operation`) and answered with
  // its code; `pThrew`, when given, tells whether that happened.
  static HRESULT RunLocally(KovJobTask* prototype, KovJob* job, const char16_t* operation, bool* pThrew = nullptr);
  void RecordNoPU(KovJob* job, int jobId, int stepId, int projectId, HRESULT lookup);

  // Set at construction.
  PUManager* const mpPUManager;
  // Set by Init, read while routing, deleted by Destroy.
  std::unique_ptr<KovJobTask> mpLocalTask;
  std::unique_ptr<KovJobTask> mpResumeTask;
  std::unique_ptr<QSynch::RWLock> mpLock;
  // Guarded by mpLock. Entry k of one list belongs to entry k of the other;
  // the executor holds one reference on each job.
  std::list<KovJob*> mParkedJobs KOV_GUARDED_BY(*mpLock);
  std::list<int> mParkedProjects KOV_GUARDED_BY(*mpLock);
  // Atomic.
  KovJobExecCounters mCounters;
};
