#include "jobs/KovJobExec.h"

#include <vector>

#include "QDataType/DateTime.h"
#include "QJob/KovJob.h"
#include "QJob/KovJobTask.h"
#include "QLogRouter/LogRouter.h"
#include "QPU/KovPU.h"
#include "frame/KovExceptionLog.h"
#include "frame/KovLog.h"
#include "frame/KovResultCodes.h"
#include "pu/PUManager.h"

namespace {

int JobIdOf(KovJob* job) { return static_cast<int32_t>(job->GetJobId()); }

// A routing that ends with `hr` before the job was handed on: the job comes
// back to its caller no longer running, so that it can be entered again.
HRESULT GiveBack(KovJob* job, HRESULT hr) {
  (void)job->SetRunning(false, nullptr);
  return hr;
}

}  // namespace

KovJobExec::KovJobExec(PUManager* puManager)
    : mpPUManager(puManager), mpLock(QSynch::CreateRWLock(QSynch::LockCategory(5))) {}

KovJobExec::~KovJobExec() = default;

void KovJobExec::Init(KovJobTask* localTask, KovJobTask* resumeTask) {
  mpLocalTask.reset(localTask);
  mpResumeTask.reset(resumeTask);
}

void KovJobExec::Destroy() {
  std::list<KovJob*> parked;
  {
    QSynch::SmartWriteLock lock(*mpLock);
    parked.swap(mParkedJobs);
    mParkedProjects.clear();
  }
  mCounters.parkedNow.Add(-static_cast<int64_t>(parked.size()));
  for (KovJob* job : parked) job->Release();
  mpLocalTask.reset();
  mpResumeTask.reset();
}

std::vector<int> KovJobExec::GetParkedJobIds() {
  QSynch::SmartWriteLock lock(*mpLock);
  std::vector<int> ids;
  ids.reserve(mParkedJobs.size());
  for (KovJob* job : mParkedJobs) ids.push_back(JobIdOf(job));
  return ids;
}

HRESULT KovJobExec::RunLocally(KovJobTask* prototype, KovJob* job, const char16_t* operation, bool* pThrew) {
  if (pThrew) *pThrew = false;
  // The task is the host's code: whatever it throws (its Clone included)
  // stops here, reported, as a failure of the run.
  try {
    KovJobTask* raw = nullptr;
    HRESULT hr = prototype->CloneJobTask(&raw);
    std::unique_ptr<KovJobTask> copy(raw);
    if (!copy) return hr;
    copy->SetJob(job);
    hr = copy->Run();
    copy->SetJob(nullptr);
    return hr;
  } catch (...) {
    if (pThrew) *pThrew = true;
    return QKovJobExec::ReportCaughtException(u"KovJobExec", operation);
  }
}

HRESULT KovJobExec::Enter(KovJob* job) {
  if (!job) return S_OK;
  KOV_LOG_MESSAGE(ScopeTraceRouter, _T("KovJobExec::Enter: Job:%1 enters the executor."),
                  << KovFormat::Dec << JobIdOf(job));
  bool previous = false;
  const HRESULT hr = job->SetRunning(true, &previous);
  if (FAILED(hr)) {
    KOV_LOG_MESSAGE(JobTraceRouter, _T("KovJobExec::Enter: SetRunning for Job:%1 failed."),
                    << KovFormat::Dec << JobIdOf(job));
    return hr;
  }
  if (!previous) {
    KOV_LOG_MESSAGE(JobTraceRouter, _T("KovJobExec::Enter: Job:%1, not previously running, enters the executor."),
                    << KovFormat::Dec << JobIdOf(job));
    return ReEnter(job);
  }
  KOV_LOG_MESSAGE(JobTraceRouter, _T("KovJobExec::Enter: Job:%1, already running."), << KovFormat::Dec << JobIdOf(job));
  return S_OK;
}

HRESULT KovJobExec::ReEnter(KovJob* job) {
  if (!job) return E_POINTER;
  return Route(job, false);
}

HRESULT KovJobExec::CheckGoverners(KovJob* job) { return mpPUManager->CheckGoverners(job); }

HRESULT KovJobExec::CheckStepsToAdd(KovJob* /*job*/) { return S_OK; }

HRESULT KovJobExec::Park(KovJob* job) {
  QSynch::SmartWriteLock lock(*mpLock);
  job->AddRef();
  mParkedJobs.push_back(job);
  bool previous = false;
  (void)job->SetRunning(false, &previous);
  const HRESULT statusSet = job->SetStatus(kStatusParked, nullptr);
  if (FAILED(statusSet)) {
    // Parked all the same; only what the job reports of itself is wrong.
    KOV_LOG_MESSAGE(WarningRouter, _T("KovJobExec::ReEnter: Job:%1 is parked, but its status could not be set: HR = %2."),
                    << KovFormat::Dec << JobIdOf(job) << KovFormat::WideHex << statusSet);
  }
  int32_t projectId = 0;
  const HRESULT hr = job->GetProjectId(&projectId);
  if (FAILED(hr)) {
    mParkedJobs.pop_back();
    job->Release();  // the caller still holds its own reference
    return hr;
  }
  mParkedProjects.push_back(projectId);
  mCounters.parkedTotal.Add();
  mCounters.parkedNow.Add(1);
  return S_KOV_JOB_PARKED;
}

void KovJobExec::RecordNoPU(KovJob* job, int jobId, int stepId, int projectId, HRESULT lookup) {
  KOV_LOG_MESSAGE(ErrorRouter, _T("KovJobExec::ReEnter: Job:%1 got no PU: HR = %2 to execute step:%3."),
                  << KovFormat::Dec << jobId << KovFormat::WideHex << lookup << KovFormat::Dec << stepId);
  // The error is recorded when the last reference to the builder goes.
  std::shared_ptr<KovJobError> error = job->GetJobErrorBuilder(E_KOV_NO_PU_FOR_STEP);
  if (error) *error << stepId << jobId << projectId;
}

HRESULT KovJobExec::Route(KovJob* job, bool afterMissingPU) {
  const int jobId = JobIdOf(job);
  HRESULT hr = CheckStepsToAdd(job);
  if (FAILED(hr)) return GiveBack(job, hr);
  hr = CheckGoverners(job);
  if (hr == S_FALSE) return Park(job);
  if (hr != S_OK) return GiveBack(job, hr);
  int32_t projectId = 0;
  hr = job->GetProjectId(&projectId);
  if (FAILED(hr)) return GiveBack(job, hr);
  int32_t stepId = 0;
  hr = job->GetCurrentStepIdToRun(&stepId, nullptr);
  if (FAILED(hr)) return GiveBack(job, hr);
  ICZunProcessContext* rawContext = nullptr;
  hr = job->GetProcessContext(&rawContext);
  if (FAILED(hr)) return GiveBack(job, hr);
  // The job's process context is the logging context for the rest of the
  // call; our reference on it goes at the end.
  KovComPtr<ICZunProcessContext> context = KovComPtr<ICZunProcessContext>::Attach(rawContext);
  QLogRouter::SmartZunProcessContextChanger contextChanger(context.Get());

  if (stepId == kStepDone) {
    QDataType::DateTime now = QDataType::DateTime::NowUTC();
    hr = job->SetJobFinishTime(now);
    // The job has not ended for anyone who reads it when its finish time
    // cannot be set: answering success would leave it registered and
    // unfinished with nobody knowing.
    return FAILED(hr) ? GiveBack(job, hr) : S_OK;
  }
  if (stepId == kStepLocal) {
    (void)job->SetRunning(false, nullptr);
    return mpLocalTask ? RunLocally(mpLocalTask.get(), job, u"ReEnter") : S_OK;
  }

  KovPU* pu = nullptr;
  const HRESULT lookup = mpPUManager->GetPUbyJobTask(stepId, &pu);
  if (SUCCEEDED(lookup) && pu) return EnterPU(pu, job);
  RecordNoPU(job, jobId, stepId, projectId, lookup);

  if (stepId != kErrorStep10 && stepId != kErrorStep11) {
    if (afterMissingPU) {
      // The error step the job moved to has no PU either: routing it again
      // would only repeat this, so the job stops here.
      KOV_LOG_MESSAGE(ErrorRouter,
                      _T("KovJobExec::ReEnter: Job:%1 has no PU for its error step:%2; routing stopped."),
                      << KovFormat::Dec << jobId << stepId);
      return GiveBack(job, E_KOV_NO_PU_FOR_STEP);
    }
    // The recorded error makes the job report its error step next.
    return Route(job, true);
  }
  if (pu) {
    // The lookup failed part-way but chose a PU that serves the error step:
    // that PU handles it, and only that PU.
    return EnterPU(pu, job);
  }
  if (!mpLocalTask) return lookup;
  bool threw = false;
  const HRESULT local = RunLocally(mpLocalTask.get(), job, u"ReEnter", &threw);
  // A local task that threw has not handed the job on: it comes back to the
  // caller with the failure, no longer running, so that it can be entered
  // again. (A task that returns a failure leaves the flag as it was.)
  return threw ? GiveBack(job, local) : local;
}

HRESULT KovJobExec::EnterPU(KovPU* pu, KovJob* job) {
  (void)mpPUManager->DynamicPUThreadBalance(pu);
  const HRESULT hr = pu->Enter(job);
  // A job the PU refused is nobody's to route: without clearing its flag a
  // later Enter would take it for running and silently do nothing.
  return FAILED(hr) ? GiveBack(job, hr) : hr;
}

HRESULT KovJobExec::ResumeAutoPromptJob(KovJob* job) {
  if (!job) return E_POINTER;
  const HRESULT hr = job->SetStatus(kStatusResumed, nullptr);
  if (FAILED(hr)) return hr;
  return Enter(job);
}

HRESULT KovJobExec::ResumeProject(int projectId) {
  std::vector<KovJob*> resumed;
  {
    QSynch::SmartWriteLock lock(*mpLock);
    KOV_LOG_MESSAGE(JobTraceRouter, _T("KovJobExec::ResumeProject: Resuming project:%1."),
                    << KovFormat::Dec << projectId);
    auto job = mParkedJobs.begin();
    auto project = mParkedProjects.begin();
    while (job != mParkedJobs.end()) {
      if (*project != projectId) {
        ++job;
        ++project;
        continue;
      }
      int32_t status = 0;
      const HRESULT hr = (*job)->GetStatus(&status);
      if (FAILED(hr)) {
        KOV_LOG_MESSAGE(ErrorRouter, _T("KovJobExec::ResumeProject: Failed to get job status: Job:%1: HR = %2."),
                        << KovFormat::Dec << JobIdOf(*job) << KovFormat::WideHex << hr);
        ++job;
        ++project;
        continue;
      }
      // The resume task's result is not used; one that throws is reported
      // and the job is resumed all the same.
      if (status != 4 && status != 5 && status != 6 && mpResumeTask) {
        (void)RunLocally(mpResumeTask.get(), *job, u"ResumeProject");
      }
      // The parking reference moves with the job to the local list.
      resumed.push_back(*job);
      job = mParkedJobs.erase(job);
      project = mParkedProjects.erase(project);
      mCounters.parkedNow.Add(-1);
    }
  }
  // Entered outside the lock: entering may park the job again.
  for (KovJob* job : resumed) {
    const HRESULT hr = Enter(job);
    // A job parked again answers S_KOV_JOB_PARKED, a success: not a failure
    // to resume.
    if (FAILED(hr)) {
      KOV_LOG_MESSAGE(ErrorRouter, _T("KovJobExec::ResumeProject: Failed resume Job:%1: HR = %2."),
                      << KovFormat::Dec << JobIdOf(job) << KovFormat::WideHex << hr);
    }
    job->Release();
  }
  return S_OK;
}
