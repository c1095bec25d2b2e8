#include "QThread/KovTask.h"

#include <atomic>
#include <memory>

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

KovTask::~KovTask() { delete mpSleep.load(std::memory_order_acquire); }

KovTask::SleepState& KovTask::Sleeper() {
  SleepState* state = mpSleep.load(std::memory_order_acquire);
  if (state) return *state;
  auto made = std::make_unique<SleepState>();
  // Seq_cst: pairs with Cancel, which sets the flag before it looks for a
  // sleeper (see there).
  if (mpSleep.compare_exchange_strong(state, made.get(), std::memory_order_seq_cst)) return *made.release();
  return *state;  // another Sleep made it first
}

void KovTask::Sleep(uint32_t ms) {
  SleepState& state = Sleeper();
  std::unique_lock<std::mutex> lock(state.mutex);
  QSynch::WaitWithLimit(state.cv, lock, ms, [this] { return mCanceled.load(std::memory_order_seq_cst); });
}

void KovTask::SleepUntil(int64_t clockMs) {
  SleepState& state = Sleeper();
  std::unique_lock<std::mutex> lock(state.mutex);
  QSynch::WaitUntilClockTime(state.cv, lock, clockMs, [this] { return mCanceled.load(std::memory_order_seq_cst); });
}

void KovTask::Cancel() {
  // The flag is set before a sleeper is looked for, and a sleeper is made
  // before it tests the flag: a Sleep that began without a sleeper to find
  // here sees the flag. A sleeper found here is either before its test (it
  // sees the flag once it holds the mutex) or waiting (the notification,
  // sent after the mutex was held, wakes it).
  mCanceled.store(true, std::memory_order_seq_cst);
  SleepState* state = mpSleep.load(std::memory_order_seq_cst);
  if (!state) return;
  { std::lock_guard<std::mutex> guard(state->mutex); }
  state->cv.notify_all();
}
