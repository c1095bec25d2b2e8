#include "jobs/KovJobTimeOutTask.h"

#include <string>

#include "QDataType/DateTime.h"
#include "QJob/KovJob.h"
#include "QJob/KovJobTask.h"
#include "QPerfMon/PerfMon.h"
#include "frame/KovExceptionLog.h"
#include "frame/KovLog.h"
#include "frame/KovResultCodes.h"
#include "jobs/KovJobManager.h"
#include "jobs/KovTimer.h"
#include "jobs/KovTimerEntry.h"

namespace {

std::u16string Decimal(int value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

}  // namespace

KovJobTimeOutTask::KovJobTimeOutTask(const QSynch::AtomicLong& jobId, KovJobManager* jobManager, KovJobTask* jobTask,
                                     KovTimer* timer)
    : mJobId(jobId), mpJobManager(jobManager), mpJobTask(jobTask), mpTimer(timer) {}

KovJobTimeOutTask::~KovJobTimeOutTask() = default;

void KovJobTimeOutTask::IncrementReference() { ++mRefCount; }

void KovJobTimeOutTask::DecrementReference() {
  if (--mRefCount == 0) delete this;
}

std::unique_ptr<KovJobTask> KovJobTimeOutTask::CloneJobTask() const {
  KovJobTask* copy = nullptr;
  if (mpJobTask && mpJobTask->CloneJobTask(&copy) != S_OK) copy = nullptr;
  return std::unique_ptr<KovJobTask>(copy);
}

KovTimerTask* KovJobTimeOutTask::Clone() {
  return new KovJobTimeOutTask(mJobId, mpJobManager, CloneJobTask().release(), mpTimer);
}

void KovJobTimeOutTask::Run() {
  KovJob* job = nullptr;
  try {
    job = mpJobManager->Find(mJobId);
    if (job == nullptr) {
      KOV_LOG_STRING(WarningRouter, _T("KovJobTimeOutTask::Run: Job not found"));
      return;
    }
    TimeOut(job);
  } catch (...) {
    // A time-out that fails must not reach the timer's thread: it is
    // reported, and the job's reference is given back below.
    (void)QKovJobExec::ReportCaughtException(u"KovJobTimeOutTask", u"Run");
  }
  if (job != nullptr) {
    try {
      job->Release();
    } catch (...) {
      (void)QKovJobExec::ReportCaughtException(u"KovJobTimeOutTask", u"Run");
    }
  }
}

void KovJobTimeOutTask::LogUnreadableTimeOut(HRESULT hr) const {
  // The job is not closed and its time-out is dropped; without this line
  // nobody would learn that a job outlived its time-out.
  KOV_LOG_MESSAGE(WarningRouter, _T("KovJobTimeOutTask::Run(): Cannot read the time-out of job %1: HR = %2."),
                  << KovFormat::Dec << mJobId.Get() << KovFormat::WideHex << hr);
}

void KovJobTimeOutTask::TimeOut(KovJob* job) {
  mpJobManager->GetCounters().timeOutsFired.Add();
  KOV_LOG_MESSAGE(WarningRouter, _T("KovJobTimeOutTask::Run: Job %1 has timed out. "), << KovFormat::Dec << mJobId.Get());

  QDataType::DateTime time(0.0);
  HRESULT hr = job->GetTimeOutTime(&time);
  if (hr != S_OK && hr != S_FALSE) {
    LogUnreadableTimeOut(hr);
    return;
  }
  const int hour = time.GetHour();
  const int minute = time.GetMinute();
  const int second = time.GetSecond();
  const int millisecond = time.GetMillisecond();

  bool extended = false;
  hr = job->GetTimeoutExtended(&extended);
  if (hr != S_OK && hr != S_FALSE) {
    LogUnreadableTimeOut(hr);
    return;
  }

  if (!extended) {
    std::shared_ptr<KovJobError> builder = job->GetJobErrorBuilder(E_KOV_JOB_TIMED_OUT);
    if (builder) {
      *builder << mJobId.Get() << hour << minute << second << (Decimal(millisecond) + u" GMT");
      builder.reset();  // the last reference records the error
    }
  }

  // Close the job with a fresh copy of the time-out job task. Without a
  // copy there is nothing to close it with: that counts as a failed close.
  HRESULT closed = E_FAIL;
  if (std::unique_ptr<KovJobTask> close = CloneJobTask()) {
    close->SetJob(job);
    // The close task is the host's code: what it throws is reported and
    // counts as a failed close.
    try {
      closed = close->Run();
    } catch (...) {
      closed = QKovJobExec::ReportCaughtException(u"KovJobTimeOutTask", u"Run");
    }
    close->SetJob(nullptr);
  }

  if (closed == S_OK) {
    KOV_LOG_MESSAGE(WarningRouter, _T("KovJobTimeOutTask::Run(): Timing out: Closing job %1. Job will be released."),
                    << KovFormat::Dec << mJobId.Get());
  } else if (closed == S_FALSE) {
    KOV_LOG_MESSAGE(WarningRouter,
                    _T("KovJobTimeOutTask::Run(): Timing out: Closing job %1. Job stuck in a task, will timeout later again."),
                    << KovFormat::Dec << mJobId.Get());
    mpJobManager->GetCounters().timeOutsRetried.Add();
    const QDataType::DateTime due = QDataType::DateTime::NowUTC() + QDataType::TimeSpan(kRetryDelayMs);
    mpTimer->Reschedule(new KovTimerEntry(due, Clone(), mJobId));
  } else {
    KOV_LOG_MESSAGE(WarningRouter, _T("KovJobTimeOutTask::Run(): Error timing out job %1."),
                    << KovFormat::Dec << mJobId.Get());
  }

  if (!extended) QPerfMon::GetPerformanceMonitor()->IncrementCounter(kTimedOutCounter, 1);
}
