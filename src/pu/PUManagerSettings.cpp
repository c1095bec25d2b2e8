// PUManager: the process-wide server definition and the numeric server
// settings (GetServerDefSetting with its table of defaults).

#include "frame/KovLog.h"
#include "pu/PUManager.h"

std::atomic<ICZunServerDef*> PUManager::mCZunServerDef{nullptr};
std::unique_ptr<QSynch::CriticalSection> PUManager::mpsServerDefLock =
    QSynch::CreateCriticalSection(QSynch::LockCategory(-3));
bool PUManager::msFirstInvokation = true;
ZunServerSettings PUManager::msServerDefSettings;

HRESULT PUManager::SetCZunServerDef(ICZunServerDef* serverDef) {
  if (serverDef) serverDef->AddRef();
  ICZunServerDef* previous = nullptr;
  {
    QSynch::SmartWriteLock lock(*mpLock);
    // The pointer is also replaced under the settings lock, so that a lookup
    // never copies a definition that is being released here.
    QSynch::SmartCSLock settingsLock(*mpsServerDefLock);
    previous = mCZunServerDef.exchange(serverDef, std::memory_order_acq_rel);
  }
  if (previous) previous->Release();
  return S_OK;
}

HRESULT PUManager::GetCZunServerDef(ICZunServerDef** ppServerDef) {
  if (!ppServerDef) return E_POINTER;
  QSynch::SmartReadLock lock(*mpLock);
  *ppServerDef = CopyServerDef().Detach();
  return S_OK;
}

KovComPtr<ICZunServerDef> PUManager::CopyServerDef() {
  QSynch::SmartCSLock lock(*mpsServerDefLock);
  return KovComPtr<ICZunServerDef>(mCZunServerDef.load(std::memory_order_relaxed));
}

HRESULT PUManager::GetServerDefSetting(int id, int* pValue) {
  if (!pValue) return E_POINTER;
  // No definition and a filled table: the answer is the table's, read
  // without the lock (the table no longer changes). A definition set just
  // after the test is a definition set after this lookup.
  if (mCZunServerDef.load(std::memory_order_acquire) == nullptr && msServerDefSettings.IsFilled()) {
    if (!ZunServerSettings::IsValidId(id)) return E_INVALIDARG;
    *pValue = msServerDefSettings.GetInt(id);
    return S_OK;
  }
  KovComPtr<ICZunServerDef> serverDef;
  {
    QSynch::SmartCSLock lock(*mpsServerDefLock);
    serverDef = KovComPtr<ICZunServerDef>(mCZunServerDef.load(std::memory_order_relaxed));
    if (!serverDef) {
      if (msFirstInvokation) {
        msFirstInvokation = false;
        const HRESULT hr = msServerDefSettings.InitSettings();
        if (hr != S_OK) {
          KOV_LOG_MESSAGE(ErrorRouter,
                          _T("PUManager::GetServerDefSetting(): InitSettings() of ZunServerSettings for SettingId %1 returned error: %2."),
                          << KovFormat::Dec << id << KovFormat::WideHex << hr);
          return hr;
        }
      }
      if (!ZunServerSettings::IsValidId(id)) return E_INVALIDARG;
      *pValue = msServerDefSettings.Get(id).ToInt();
      return S_OK;
    }
  }
  // The host answers outside the lock, on our own reference, so that a slow
  // host call blocks no other lookup.
  const HRESULT hr = serverDef->get_NumericSetting(id, pValue);
  if (hr != S_OK) {
    KOV_LOG_MESSAGE(ErrorRouter,
                    _T("PUManager::GetServerDefSetting(): get_NumericSetting() of ICZunServerDef for SettingId %1 returned error: %2."),
                    << KovFormat::Dec << id << KovFormat::WideHex << hr);
    return hr;
  }
  return S_OK;
}
