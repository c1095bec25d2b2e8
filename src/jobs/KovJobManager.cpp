#include "jobs/KovJobManager.h"

#include <istream>
#include <new>
#include <ostream>
#include <string_view>
#include <vector>

#include "QJob/KovJob.h"
#include "QJob/KovJobBrowsingInfo.h"
#include "QJob/KovJobTask.h"
#include "display/DisplayController.h"
#include "frame/KovLog.h"
#include "frame/KovResultCodes.h"
#include "jobs/KovHashTable.h"
#include "jobs/KovJobTimeOutTask.h"
#include "jobs/KovTimerEntry.h"
#include "metrics/KovScopedDuration.h"
#include "pu/PUManager.h"

namespace {

uint32_t MaskFor(uint32_t b) { return b > KovHashTable::kMaxIndexBitCount ? 0xFFFFFu : (1u << b) - 1u; }

// A job list under construction: each job in it carries a reference. If the
// job library throws part-way, the references taken so far are given back
// and the list goes; a finished list is handed to the caller.
class JobListBuilder {
 public:
  JobListBuilder() : mpJobs(new std::list<KovJob*>()) {}
  ~JobListBuilder() {
    if (!mpJobs) return;
    for (KovJob* job : *mpJobs) {
      try {
        job->Release();
      } catch (...) {
      }
    }
  }
  JobListBuilder(const JobListBuilder&) = delete;
  JobListBuilder& operator=(const JobListBuilder&) = delete;
  // Appends a job whose reference the list now holds.
  void Keep(KovJob* job) {
    try {
      mpJobs->push_back(job);
    } catch (...) {
      job->Release();
      throw;
    }
  }
  size_t Size() const { return mpJobs->size(); }
  std::list<KovJob*>* Finish() { return mpJobs.release(); }

 private:
  std::unique_ptr<std::list<KovJob*>> mpJobs;
};

// Job pointers copied from one chain, each with a reference taken under the
// bucket lock; those not handed on are given back when it goes.
class ChainCopy {
 public:
  ~ChainCopy() { ReleaseRest(); }
  void Clear() {
    ReleaseRest();
    mJobs.clear();
    mNext = 0;
  }
  // Under the bucket lock: takes a reference and keeps the job.
  void Take(KovJob* job) {
    mJobs.reserve(mJobs.size() + 1);
    job->AddRef();
    mJobs.push_back(job);
  }
  size_t Size() const { return mJobs.size(); }
  // The next job, whose reference passes to the caller; null at the end.
  KovJob* Next() { return mNext < mJobs.size() ? mJobs[mNext++] : nullptr; }

 private:
  void ReleaseRest() {
    for (; mNext < mJobs.size(); ++mNext) {
      try {
        mJobs[mNext]->Release();
      } catch (...) {
      }
    }
  }
  std::vector<KovJob*> mJobs;
  size_t mNext = 0;
};

}  // namespace

KovJobManager::KovJobManager(PUManager* puManager, uint32_t hashIndexBitCount, const QSynch::AtomicLong& initialJobId)
    : mpPUManager(puManager), mTimer(true) {
  KOV_LOG_MESSAGE(ScopeTraceRouter, _T("Initializing JobManager, InitialJobId:%1."),
                  << KovFormat::Dec << initialJobId.Get());
  KOV_LOG_MESSAGE(ScopeTraceRouter, _T("Initializing JobManager with HashIndexBitCount:%1, InitialJobId:%2"),
                  << KovFormat::Dec << hashIndexBitCount << initialJobId.Get());
  try {
    mpHashTable = std::make_unique<KovHashTable>(MaskFor(hashIndexBitCount), hashIndexBitCount, initialJobId);
  } catch (const std::bad_alloc&) {
    mpHashTable.reset();  // every operation then answers as for a missing table
  }
}

KovJobManager::~KovJobManager() {
  KOV_LOG_STRING(ScopeTraceRouter, _T("JobManager is being destructed"));
  // No time-out may run while the members go.
  mTimer.Stop();
  mpDisplayController.reset();
  mpCollectionEvent.reset();
  mpHashTable.reset();
  mpTimeOutJobTask.reset();
  // mTimer goes last, releasing every entry still scheduled and with it
  // every pending time-out task and its job-task clone.
}

void KovJobManager::Init(KovThreadMgr* threadMgr, KovJobTask* timeOutJobTask) {
  mpThreadMgr = threadMgr;
  mpDisplayController.reset();
  mpCollectionEvent = QSynch::CreateEvent(1);
  try {
    mpDisplayController = std::make_unique<DisplayController<KovJobBrowsingInfo>>(
        mpCollectionEvent.get(), kDisplayPeriodicityMs, kDisplayOwnerId, this, threadMgr);
  } catch (const std::bad_alloc&) {
    mpDisplayController.reset();  // the display operations then answer as for a missing controller
  }
  mpTimeOutJobTask.reset(timeOutJobTask);
}

void KovJobManager::Destroy() {
  mpThreadMgr = nullptr;
  mTimer.Stop();
}

QSynch::AtomicLong KovJobManager::GenerateNextJobId() {
  if (!mpHashTable) return QSynch::AtomicLong(E_HANDLE);
  return QSynch::AtomicLong(++mpHashTable->GetNextJobId());
}

QSynch::AtomicLong KovJobManager::GetNextJobId() {
  if (!mpHashTable) return QSynch::AtomicLong(E_HANDLE);
  return mpHashTable->GetNextJobId();
}

QSynch::AtomicLong KovJobManager::UpdateNextJobId(const QSynch::AtomicLong& value) {
  KOV_LOG_MESSAGE(JobTraceRouter, _T("KovJobManager::UpdateNextJobId: Updating the NextJobId to %1."),
                  << KovFormat::Dec << value.Get());
  if (!mpHashTable) return QSynch::AtomicLong(E_HANDLE);
  mpHashTable->GetNextJobId().Exchange(value.Get());
  return value;
}

int32_t KovJobManager::ReadJobLimit() {
  int32_t limit = 0;
  if (PUManager::GetServerDefSetting(kMaxJobsPerServerSetting, &limit) != S_OK) return -1;
  return limit < 0 ? -1 : limit;
}

HRESULT KovJobManager::Add(KovJob* job, const QSynch::AtomicLong& id) {
  if (job == nullptr) return S_FALSE;
  // The process context serves this log line only; it is not even asked for
  // when the line is off.
  if (KOV_LOG_ENABLED(ScopeTraceRouter)) {
    ICZunProcessContext* context = nullptr;
    if (SUCCEEDED(job->GetProcessContext(&context))) {
      KOV_LOG_MESSAGE(ScopeTraceRouter, _T("KovJobManager::Add: Adding Job:%1, JobId:%2, Process Context:%3."),
                      << static_cast<const void*>(job) << KovFormat::Dec << id.Get()
                      << static_cast<const void*>(context));
    }
    if (context) context->Release();
  }
  if (!mpHashTable) return S_FALSE;

  QDataType::DateTime time(0.0);
  const int32_t type = job->GetType();
  KOV_LOG_MESSAGE(ScopeTraceRouter, _T("KovJobManager::Add: Adding Job with JobId:%1 and job Type:%2"),
                  << KovFormat::Dec << id.Get() << KovJob::ConvertIDToName(type));
  if (IsTimeLimited(type)) {
    const HRESULT hr = job->GetTimeOutTime(&time);
    if (hr != S_OK && hr != S_FALSE) {
      KOV_LOG_MESSAGE(ErrorRouter, _T("KovJobManager::Add(): Error getting job timeout for job %1, HR=%2"),
                      << job->GetId() << hr);
      return S_FALSE;
    }
    const HRESULT added = AddTimeLimited(job, id, time);
    return added == E_KOV_MAXJOBS_PER_SERVER_EXCEEDED ? added : (added == S_OK ? S_OK : S_FALSE);
  }
  return mpHashTable->Add(job, id) ? S_OK : S_FALSE;
}

HRESULT KovJobManager::Add(KovJob* job) {
  KOV_LOG_MESSAGE(ScopeTraceRouter, _T("KovJobManager::Add: Adding Job:%1"), << static_cast<const void*>(job));
  if (!mpHashTable || job == nullptr) return S_FALSE;

  QDataType::DateTime time(0.0);
  HRESULT hr = S_OK;
  const int32_t type = job->GetType();
  const QSynch::AtomicLong id(job->GetId());
  if (IsTimeLimited(type)) {
    hr = job->GetTimeOutTime(&time);
    if (hr != S_OK && hr != S_FALSE) {
      KOV_LOG_MESSAGE(ErrorRouter, _T("KovJobManager::Add(): Error getting job timeout for job %1, HR = %2"),
                      << KovFormat::Dec << id.Get() << KovFormat::WideHex << hr);
      return hr;
    }
    const HRESULT added = AddTimeLimited(job, id, time);
    if (added != S_OK) return added;
    return hr;
  }
  return mpHashTable->Add(job, id) ? hr : S_FALSE;
}

HRESULT KovJobManager::AddTimeLimited(KovJob* job, const QSynch::AtomicLong& id, const QDataType::DateTime& due) {
  // The time-out is made first and scheduled under the bucket lock, in one
  // step with the link. Remove cancels under that lock too, so a Remove or
  // Add of the same key on another thread can never come between the job
  // and its time-out. A time-out already due finds its job in the table:
  // the timer's thread waits for the bucket lock.
  KovRefPtr<KovTimerEntry> timeOut = MakeTimeOut(job, id, due);
  const KovHashTable::AddOutcome outcome =
      mpHashTable->AddWithinLimit(job, id, ReadJobLimit(), [&](KovJob*) { (void)mTimer.Insert(timeOut.Get()); });
  switch (outcome) {
    case KovHashTable::AddOutcome::kLimitReached:
      mCounters.refusedAtLimit.Add();
      KOV_LOG_STRING(ErrorRouter, E_KOV_MAXJOBS_PER_SERVER_EXCEEDED);
      return E_KOV_MAXJOBS_PER_SERVER_EXCEEDED;
    case KovHashTable::AddOutcome::kKeyPresent:
    case KovHashTable::AddOutcome::kNoElement:
      return S_FALSE;
    case KovHashTable::AddOutcome::kAdded:
      break;
  }
  return S_OK;
}

KovRefPtr<KovTimerEntry> KovJobManager::MakeTimeOut(KovJob* job, const QSynch::AtomicLong& id,
                                                    const QDataType::DateTime& due) {
  KovJobTask* close = nullptr;
  if (mpTimeOutJobTask && mpTimeOutJobTask->CloneJobTask(&close) != S_OK) close = nullptr;
  if (close) close->SetJob(job);
  return KovRefPtr<KovTimerEntry>(new KovTimerEntry(due, new KovJobTimeOutTask(id, this, close, &mTimer), id));
}

KovJob* KovJobManager::Find(const QSynch::AtomicLong& id) {
  if (!mpHashTable) return nullptr;
  return mpHashTable->Find(id);
}

bool KovJobManager::Remove(const QSynch::AtomicLong& id) {
  if (!mpHashTable) return false;
  // The time-out is cancelled under the bucket lock, in one step with the
  // unlink and by the type of the job actually unlinked: a job added under
  // the same key meanwhile keeps its own time-out, and no time-out outlives
  // its job. The project for the log line below is read there too, while
  // the table's reference still holds the job, so that no reference of our
  // own is taken.
  bool timeLimited = false;
  int32_t project = 0;
  const HRESULT hr = mpHashTable->Remove(id, [&](KovJob* job) {
    if (job == nullptr) return;
    timeLimited = IsTimeLimited(job->GetType());
    if (!timeLimited) return;
    mTimer.CancelById(id);
    if (KOV_LOG_ENABLED(JobTraceRouter)) (void)job->GetProjectId(&project);
  });
  if (timeLimited) {
    KOV_LOG_MESSAGE(JobTraceRouter, _T("KovJobManager::Remove: Job = %1, decrementing job count for project %2."),
                    << KovFormat::Dec << id.Get() << project);
  }
  if (hr != S_OK) return false;
  KOV_LOG_MESSAGE(ScopeTraceRouter, _T("KovJobManager::Remove: Removing Job:%1."), << KovFormat::Dec << id.Get());
  return true;
}

bool KovJobManager::Reset() {
  if (!mpHashTable) return false;
  return mpHashTable->Reset();
}

uint32_t KovJobManager::GetJobsTotal() {
  if (!mpHashTable) return 0;
  return static_cast<uint32_t>(mpHashTable->GetItemCount());
}

void KovJobManager::CancelTimerEntry(const QSynch::AtomicLong& id) { mTimer.CancelById(id); }

std::list<KovJob*>* KovJobManager::GetJobList() {
  JobListBuilder jobs;
  if (!mpHashTable) return jobs.Finish();
  KOV_LOG_STRING(JobTraceRouter, _T("KovJobManager::GetJobList: Getting all jobs."));
  for (uint32_t i = 0; i < mpHashTable->GetBucketCount(); ++i) {
    mpHashTable->VisitBucket(i, [&](KovJob* job) {
      if (job != nullptr) {
        job->AddRef();
        jobs.Keep(job);
      }
      return true;
    });
  }
  KOV_LOG_MESSAGE(JobTraceRouter, _T("KovJobManager::GetJobList: Found %1 jobs."),
                  << KovFormat::Dec << static_cast<uint32_t>(jobs.Size()));
  return jobs.Finish();
}

std::list<KovJob*>* KovJobManager::GetJobListByUser(const char16_t* user) {
  JobListBuilder jobs;
  if (!mpHashTable || user == nullptr) return jobs.Finish();
  KOV_LOG_MESSAGE(ScopeTraceRouter, _T("KovJobManager::GetJobListByUser: Getting jobs for user:%1."), << user);
  const std::u16string_view wanted(user);
  std::u16string name;
  for (uint32_t i = 0; i < mpHashTable->GetBucketCount(); ++i) {
    // The names are read under the bucket lock, where the table's reference
    // holds each job; only the jobs that match take a reference.
    mpHashTable->VisitBucket(i, [&](KovJob* job) {
      if (job == nullptr) return true;
      name.clear();
      const HRESULT hr = job->GetUser(name);
      if (FAILED(hr)) {
        // Treated as not matching, but not silently: the job is missing from
        // the list its user asked for.
        KOV_LOG_MESSAGE(WarningRouter, _T("KovJobManager::GetJobListByUser: Cannot read the user of Job:%1: HR = %2."),
                        << KovFormat::Dec << job->GetId() << KovFormat::WideHex << hr);
      } else if (hr == S_OK && std::u16string_view(name.c_str()) == wanted) {
        job->AddRef();
        jobs.Keep(job);  // keeps the reference
      }
      return true;
    });
  }
  return jobs.Finish();
}

bool KovJobManager::Backup(std::ostream& stream) {
  KOV_LOG_STRING(ScopeTraceRouter, _T("KovJobManager::Backup: Backing up JobManager."));
  if (!mpHashTable) return false;
  return mpHashTable->Backup(stream);
}

void KovJobManager::Restore(std::istream& stream, bool& flag1, bool& flag2, std::list<KovJob*>& jobs) {
  KOV_LOG_STRING(ScopeTraceRouter, _T("KovJobManager::Restore: Restoring JobManager."));
  if (!mpHashTable) return;
  mpHashTable->Restore(stream, flag1, flag2);
  for (uint32_t i = 0; i < mpHashTable->GetBucketCount(); ++i) {
    mpHashTable->VisitBucket(i, [&](KovJob* job) {
      if (job != nullptr) jobs.push_back(job);
      return true;
    });
  }
  KOV_LOG_MESSAGE(ScopeTraceRouter, _T("KovJobManager::Restore: Restored %1 jobs."),
                  << KovFormat::Dec << static_cast<uint32_t>(jobs.size()));
}

HRESULT KovJobManager::CollectDisplayInfo(int* pCount) {
  if (!mpDisplayController || !mpHashTable) return E_HANDLE;
  const KovScopedDuration collectionTiming(mCounters.displayCollections, mCounters.displayCollectionMicros);
  const int n = mpHashTable->GetItemCount();
  KOV_LOG_MESSAGE(JobTraceRouter, _T("KovJobManager::CollectDisplayInfo: Collecting display information for %1 items."),
                  << KovFormat::Dec << n);
  if (n <= 0) {
    // The count is left alone: the switch keeps the in-use size of 0 that
    // this request sets.
    return mpDisplayController->AllocateBufferSpace(0, nullptr);
  }
  KovJobBrowsingInfo* buffer = nullptr;
  const HRESULT hr = mpDisplayController->AllocateBufferSpace(n, &buffer);
  if (FAILED(hr)) return hr;

  int filled = 0;
  ChainCopy chain;
  for (uint32_t i = 0; i < mpHashTable->GetBucketCount() && filled < n; ++i) {
    chain.Clear();
    mpHashTable->VisitBucket(i, [&](KovJob* job) {
      if (filled + static_cast<int>(chain.Size()) >= n) return false;
      if (job != nullptr) chain.Take(job);
      return true;
    });
    // The records are read outside the bucket lock, each job held by the
    // reference taken under it.
    while (KovJob* job = chain.Next()) {
      try {
        const HRESULT hr = job->GetJobBrowsingInfo(&buffer[filled]);
        if (FAILED(hr)) {
          // The buffer is reused: what the element held is another job's
          // record of an earlier collection. It counts, as a default record
          // (no job), and the failure is reported.
          buffer[filled] = KovJobBrowsingInfo{};
          KOV_LOG_MESSAGE(WarningRouter,
                          _T("KovJobManager::CollectDisplayInfo: No browsing information for Job:%1: HR = %2."),
                          << KovFormat::Dec << job->GetId() << KovFormat::WideHex << hr);
        }
      } catch (...) {
        job->Release();
        throw;
      }
      ++filled;
      job->Release();
    }
  }
  if (pCount != nullptr) *pCount = filled;
  return S_OK;
}

HRESULT KovJobManager::GetDisplayInfo(KovJobBrowsingInfo** ppInfo, QDataType::TimeSpan maxAge, int* pCount,
                                      QDataType::DateTime* pLastUpdate, int /*unused*/) {
  if (!mpDisplayController) return E_HANDLE;
  return mpDisplayController->GetLatestInfo(ppInfo, maxAge, pCount, pLastUpdate, -1);
}

void KovJobManager::SetDisplayPeriodicity(uint32_t milliseconds) {
  if (mpDisplayController) (void)mpDisplayController->SetPeriodicity(milliseconds);
}

uint32_t KovJobManager::GetDisplayPeriodicity() {
  uint32_t periodicity = 0;
  if (!mpDisplayController || mpDisplayController->GetPeriodicity(&periodicity) != S_OK) return 0xFFFFFFFFu;
  return periodicity;
}

DisplayControllerBase* KovJobManager::GetDisplayController() { return mpDisplayController.get(); }
