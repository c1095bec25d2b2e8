// KovJobManager: its part of a metrics snapshot.

#include "jobs/KovJobManager.h"
#include "metrics/KovMetricsSnapshot.h"

HRESULT KovJobManager::GetMetrics(KovJobManagerMetrics* pMetrics) {
  if (pMetrics == nullptr) return E_POINTER;
  // WriteJobManager leaves out the manager's metrics unless this is set.
  pMetrics->present = true;
  pMetrics->liveJobs = GetJobsTotal();
  pMetrics->jobLimit = ReadJobLimit();
  // The counters are read one by one with relaxed loads, so figures raised together may differ
  // slightly within one snapshot.
  pMetrics->refusedAtLimit = mCounters.refusedAtLimit.Read();
  pMetrics->timeOutsFired = mCounters.timeOutsFired.Read();
  pMetrics->timeOutsRetried = mCounters.timeOutsRetried.Read();
  pMetrics->displayCollections = mCounters.displayCollections.Read();
  pMetrics->displayCollectionMicrosTotal = mCounters.displayCollectionMicros.Read();
  return S_OK;
}
