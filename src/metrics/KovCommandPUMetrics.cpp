// KovCommandPU: the figures of one command PU for a metrics snapshot.

#include "command/KovCommandPU.h"
#include "metrics/KovMetricsSnapshot.h"

HRESULT KovCommandPU::GetMetrics(KovCommandPUMetrics* pMetrics) {
  if (pMetrics == nullptr) return E_POINTER;
  pMetrics->name = mName;
  pMetrics->id = mId;
  pMetrics->threads = mpThreadPool ? static_cast<int>(mpThreadPool->Size()) : 0;
  int size = 0;
  int waiting = 0;
  {
    QSynch::SmartReadLock lLock(*mpLock);
    if (mpQueue) {
      size = mpQueue->GetSize();
      waiting = mpQueue->GetWaitingCount();
    }
  }
  // Two reads of a moving queue: a command taken in between shows as
  // neither; never a negative count.
  pMetrics->waitingCommands = waiting;
  pMetrics->runningCommands = size > waiting ? size - waiting : 0;
  pMetrics->entered = mCounters.entered.Read();
  pMetrics->executed = mCounters.executed.Read();
  pMetrics->killed = mCounters.killed.Read();
  pMetrics->failed = mCounters.failed.Read();
  pMetrics->threw = mCounters.threw.Read();
  return S_OK;
}
