// PUManager: the process-wide server definition and the numeric server
// settings (GetServerDefSetting with its table of defaults).

#include "frame/KovLog.h"
#include "pu/PUManager.h"

KovServerDefPointer PUManager::mCZunServerDef;
std::unique_ptr<QSynch::CriticalSection> PUManager::mpsServerDefLock =
    QSynch::CreateCriticalSection(QSynch::LockCategory(-3));
bool PUManager::msFirstInvokation = true;
ZunServerSettings PUManager::msServerDefSettings;

HRESULT PUManager::SetCZunServerDef(ICZunServerDef* serverDef) {
  if (serverDef) serverDef->AddRef();
  ICZunServerDef* previous = nullptr;
  {
    QSynch::SmartWriteLock lock(*mpLock);
    // Replaced under the settings lock too, so that a lookup filling the
    // defaults table sees either no definition or this one. The exchange
    // returns once no lookup can still take a reference on the previous
    // definition, which is released below.
    QSynch::SmartCSLock settingsLock(*mpsServerDefLock);
    previous = mCZunServerDef.Exchange(serverDef);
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

KovComPtr<ICZunServerDef> PUManager::CopyServerDef() { return mCZunServerDef.Copy(); }

namespace {

// The host's answer for one setting; its failure is logged and returned.
HRESULT AskHost(ICZunServerDef* serverDef, int id, int* pValue) {
  const HRESULT hr = serverDef->get_NumericSetting(id, pValue);
  if (hr != S_OK) {
    KOV_LOG_MESSAGE(ErrorRouter,
                    _T("PUManager::GetServerDefSetting(): get_NumericSetting() of ICZunServerDef for SettingId %1 returned error: %2."),
                    << KovFormat::Dec << id << KovFormat::WideHex << hr);
    return hr;
  }
  return S_OK;
}

}  // namespace

HRESULT PUManager::GetServerDefSetting(int id, int* pValue) {
  if (!pValue) return E_POINTER;
  // No definition and a filled table: the answer is the table's, read
  // without the lock (the table no longer changes). A definition set just
  // after the test is a definition set after this lookup.
  if (mCZunServerDef.Peek() == nullptr && msServerDefSettings.IsFilled()) {
    if (!ZunServerSettings::IsValidId(id)) return E_INVALIDARG;
    *pValue = msServerDefSettings.GetInt(id);
    return S_OK;
  }
  {
    // The definition is borrowed for the host's answer: no lock and no
    // reference to take, and a definition being replaced stays alive until
    // the answer is in (see KovServerDefPointer). The host answers outside
    // the settings lock, so a slow host call blocks no other lookup.
    KovServerDefPointer::Borrow serverDef(mCZunServerDef);
    if (serverDef.Get()) return AskHost(serverDef.Get(), id, pValue);
  }
  KovComPtr<ICZunServerDef> serverDef;
  {
    QSynch::SmartCSLock lock(*mpsServerDefLock);
    // A definition set since the borrow above answers instead of the table.
    serverDef = mCZunServerDef.Copy();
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
  return AskHost(serverDef.Get(), id, pValue);
}
