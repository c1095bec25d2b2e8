#include "KovTask.h"

#include <atomic>

#include "QBase/CallCountdown.h"
#include "QSynch/TimedWait.h"

HRESULT KovTask::GetThread(KovThread** ppThread) {
  if (ppThread == nullptr) return E_POINTER;
  *ppThread = mpThread.load(std::memory_order_acquire);
  return *ppThread != nullptr ? S_OK : E_FAIL;
}

namespace {
std::atomic<KovTask::CancelCheckFault> gCancelCheckFault{nullptr};
}  // namespace

void KovTask::SetCancelCheckFault(CancelCheckFault fault) { gCancelCheckFault.store(fault); }

HRESULT KovTask::IsCanceled(bool* pCanceled) {
  if (pCanceled == nullptr) return E_POINTER;
  if (const CancelCheckFault fault = gCancelCheckFault.load(std::memory_order_acquire)) {
    const HRESULT hr = fault(*this);
    if (hr != S_OK) {
      QBase::CountInjectedFault();
      return hr;
    }
  }
  *pCanceled = IsCanceled();
  return S_OK;
}

void KovTask::Sleep(uint32_t ms) {
  std::unique_lock<std::mutex> lock(mSleepMutex);
  QSynch::WaitWithLimit(mSleepCv, lock, ms, [this] { return mCanceled.load(std::memory_order_acquire); });
}

void KovTask::SleepUntil(int64_t clockMs) {
  std::unique_lock<std::mutex> lock(mSleepMutex);
  QSynch::WaitUntilClockTime(mSleepCv, lock, clockMs, [this] { return mCanceled.load(std::memory_order_acquire); });
}

void KovTask::Cancel() {
  // Setting the flag under the sleep's mutex means a sleeper either sees it
  // before it blocks or is blocked and gets the notification.
  std::lock_guard<std::mutex> guard(mSleepMutex);
  mCanceled.store(true, std::memory_order_release);
  mSleepCv.notify_all();
}
