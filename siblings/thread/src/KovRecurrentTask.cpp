#include "QThread/KovRecurrentTask.h"

#include <algorithm>

#include "QDataType/Clock.h"

KovRecurrentTask::KovRecurrentTask(int id, KovTask* task, uint32_t periodMs)
    : mId(id), mpTask(task), mPeriodMs(std::max<uint32_t>(periodMs, 1)) {}

HRESULT KovRecurrentTask::Run() {
  if (mpTask == nullptr) return E_POINTER;
  KovThread* thread = nullptr;
  (void)GetThread(&thread);
  mpTask->SetThread(thread);
  // Boundaries are counted from the start, so the time a run takes does not
  // shift the ones after it.
  int64_t next = QDataType::GetClock().NowMs();
  while (!IsCanceled()) {
    (void)mpTask->Run();
    mRuns.fetch_add(1, std::memory_order_acq_rel);
    const int64_t now = QDataType::GetClock().NowMs();
    next += mPeriodMs;
    if (next < now) next = now;  // overran: go on at once, drop the missed runs
    if (next > now) SleepUntil(next);
  }
  mpTask->SetThread(nullptr);
  return S_OK;
}

HRESULT KovRecurrentTask::Clone(KovTask** ppTask) {
  if (ppTask == nullptr) return E_POINTER;
  *ppTask = nullptr;
  KovTask* inner = nullptr;
  if (mpTask != nullptr) {
    const HRESULT hr = mpTask->Clone(&inner);
    if (FAILED(hr)) return hr;
  }
  *ppTask = new KovRecurrentTask(mId, inner, mPeriodMs);
  return S_OK;
}

void KovRecurrentTask::CancelLog() {
  if (mpTask == nullptr) return;
  mpTask->Cancel();
  mpTask->CancelLog();
}
