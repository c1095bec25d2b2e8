/*
 * Takes jobs from the station and processes them one by one until Take returns something other
 * than Job.
 */
#include "KovPUWorkerTask.h"

HRESULT KovPUWorkerTask::Run() {
  KovJobInfo info;
  while (mStation.Take(mTicket, *this, &info) == KovJobStation::TakeResult::Job) {
    mProcess(info, mCopies);
    info = KovJobInfo{};
  }
  return S_OK;
}

HRESULT KovPUWorkerTask::Clone(KovTask** ppTask) {
  if (!ppTask) return E_POINTER;
  *ppTask = new KovPUWorkerTask(*this);
  return S_OK;
}
