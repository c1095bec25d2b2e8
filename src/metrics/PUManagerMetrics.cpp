// PUManager: the metrics snapshot and the balancing explanations.

#include "QPU/KovHierarchicalQ.h"
#include "QPU/KovPU.h"
#include "QThread/KovThreadPool.h"
#include "command/KovCommandPU.h"
#include "jobs/KovJobExec.h"
#include "jobs/KovJobManager.h"
#include "metrics/KovBalanceLog.h"
#include "metrics/KovMetricsSnapshot.h"
#include "pu/PUManager.h"

namespace {

// Fills one job PU's entry in place. Each part that cannot be read keeps the zeros of a fresh
// entry, so one failed getter does not cost the others. The caller holds mpLock, which keeps the
// registry's pointers in place.
void ReadJobPU(KovPU* pu, KovJobPUMetrics& m) {
  m.name = pu->GetName();
  m.id = pu->GetId();
  m.threads = pu->GetThreadCount();
  int32_t minThreads = 0;
  int32_t maxThreads = 0;
  if (SUCCEEDED(pu->GetThreadLimits(&minThreads, &maxThreads))) {
    m.minThreads = minThreads;
    m.maxThreads = maxThreads;
  }
  KovJobStation* station = nullptr;
  if (SUCCEEDED(pu->GetStation(&station)) && station) {
    m.queuedJobs = station->GetQueuedCount();
    m.runningJobs = station->GetRunningCount();
  }
  KovPUStepStats::Snapshot steps;
  if (SUCCEEDED(pu->GetStepStats(&steps))) {
    // Both arrays are indexed by the same i below, so differing sizes would run past the shorter
    // one.
    static_assert(KovJobPUMetrics::kStepBuckets == KovPUStepStats::kBuckets);
    m.stepsDone = steps.steps;
    m.stepMicrosTotal = steps.totalMicros;
    for (int i = 0; i < KovPUStepStats::kBuckets; ++i) m.stepBuckets[i] = steps.buckets[i];
  }
}

}  // namespace

HRESULT PUManager::GetMetrics(KovMetricsSnapshot* pSnapshot) {
  if (pSnapshot == nullptr) return E_POINTER;
  try {
    // Built in a local and moved out last: when memory runs out midway, the caller's snapshot
    // keeps its old contents.
    KovMetricsSnapshot snapshot;
    KovJobManager* jobManager = nullptr;
    KovJobExec* jobExec = nullptr;
    {
      QSynch::SmartReadLock lock(*mpLock);
      // Sized before the reads so that entry i belongs to unit i; a command PU whose read fails
      // still keeps its place.
      snapshot.jobPUs.resize(mPUs.size());
      for (size_t i = 0; i < mPUs.size(); ++i) ReadJobPU(mPUs[i], snapshot.jobPUs[i]);
      snapshot.commandPUs.resize(mCommandPUs.size());
      for (size_t i = 0; i < mCommandPUs.size(); ++i) (void)mCommandPUs[i]->GetMetrics(&snapshot.commandPUs[i]);
      // Only the pointers are taken under the lock. A null one skips its call below, leaving that
      // part's `present` false.
      jobManager = mpJobManager;
      jobExec = mpJobExec;
    }
    // The manager and the executor are the host's and outlive the
    // PUManager's use of them; they are read outside the registry lock.
    if (jobManager) (void)jobManager->GetMetrics(&snapshot.jobManager);
    if (jobExec) (void)jobExec->GetMetrics(&snapshot.jobExec);
    mpBalanceLog->GetMetrics(&snapshot.balancing);
    *pSnapshot = std::move(snapshot);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT PUManager::GetBalancePasses(std::vector<KovBalancePass>* pPasses) {
  if (pPasses == nullptr) return E_POINTER;
  // Running out of memory while the passes are copied becomes a result code; other exceptions go
  // through to the caller.
  try {
    *pPasses = mpBalanceLog->GetPasses();
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}
