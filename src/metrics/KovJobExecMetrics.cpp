// KovJobExec: its part of a metrics snapshot.

#include "jobs/KovJobExec.h"
#include "metrics/KovMetricsSnapshot.h"

HRESULT KovJobExec::GetMetrics(KovJobExecMetrics* pMetrics) {
  if (pMetrics == nullptr) return E_POINTER;
  pMetrics->present = true;
  const int64_t now = mCounters.parkedNow.Read();
  // The gauge is signed; a reading of -1 is reported as 0 instead of wrapping to a huge unsigned
  // count.
  pMetrics->parkedNow = now > 0 ? static_cast<uint64_t>(now) : 0;
  pMetrics->parkedTotal = mCounters.parkedTotal.Read();
  return S_OK;
}
