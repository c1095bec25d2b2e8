// PUManager: starting, stopping and waiting for all PUs. (The command PUs'
// forms live with the rest of the command-PU code.)

#include "QPU/KovPU.h"
#include "frame/KovLog.h"
#include "pu/PUManager.h"

// Runs start, stop and wait across the whole PU list while holding mpLock for reading, so the list
// cannot change during a pass. Any answer other than S_OK, S_FALSE included, is logged and the
// loop moves on to the next PU. StartPUs and StopPUs still return S_OK afterwards, while the wait
// hands back a PU's result.
HRESULT PUManager::StartPUs() {
  QSynch::SmartReadLock lock(*mpLock);
  for (KovPU* pu : mPUs) {
    const HRESULT hr = pu->StartThreads();
    if (hr != S_OK) {
      KOV_LOG_MESSAGE(ErrorRouter, _T("PUManager::StartPUs(): StartThreads() failed for PU: %1, HR = %2, continuing with other PUs."),
                      << pu->GetName() << KovFormat::WideHex << hr);
    }
  }
  return S_OK;
}

HRESULT PUManager::StopPUs() {
  QSynch::SmartReadLock lock(*mpLock);
  for (KovPU* pu : mPUs) {
    const HRESULT hr = pu->StopThreads();
    if (hr != S_OK) {
      KOV_LOG_MESSAGE(ErrorRouter, _T("PUManager::StopPUs(): StopThreads() failed for PU: %1, HR = %2, continuing with other PUs."),
                      << pu->GetName() << KovFormat::WideHex << hr);
    }
  }
  return S_OK;
}

HRESULT PUManager::WaitForPUsCompletion(unsigned long timeoutMs) {
  QSynch::SmartReadLock lock(*mpLock);
  HRESULT first = S_OK;
  for (KovPU* pu : mPUs) {
    // Each PU gets the full timeout in turn: 3 PUs with 1000 ms can hold the read lock for about
    // 3000 ms.
    const HRESULT hr = pu->WaitForPUCompletion(static_cast<uint32_t>(timeoutMs));
    if (hr != S_OK) {
      KOV_LOG_MESSAGE(ErrorRouter,
                      _T("PUManager::WaitForPUsCompletion(): WaitForPUCompletion() failed for PU: %1, HR = %2, continuing with other PUs."),
                      << pu->GetName() << KovFormat::WideHex << hr);
      // Later results are only logged: S_OK, S_FALSE, E_FAIL returns S_FALSE.
      if (first == S_OK) first = hr;
    }
  }
  return first;
}
