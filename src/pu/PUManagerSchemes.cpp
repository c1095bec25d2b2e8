// PUManager: the table of priority-scheme objects and the project settings
// pushed to every PU.

#include "QPU/KovPU.h"
#include "frame/KovLog.h"
#include "pu/PUManager.h"

HRESULT PUManager::GetJobPrioritySchemeObject(int index, KovJobScheme** ppScheme) {
  if (!ppScheme) return E_POINTER;
  QSynch::SmartReadLock lock(*mpSchemeLock);
  if (index < 0 || index >= kKovSchemeSlots) {
    *ppScheme = nullptr;
    return E_INVALIDARG;
  }
  *ppScheme = mSchemes[index];
  return S_OK;
}

HRESULT PUManager::SetJobPrioritySchemeObject(int index, KovJobScheme* scheme) {
  if (index < 0 || index >= kKovSchemeSlots) return E_INVALIDARG;
  // mpLock (read) keeps the PU list still while every PU receives its table,
  // so this is safe while PUs are being created; it is taken before
  // mpSchemeLock, as everywhere.
  QSynch::SmartReadLock lock(*mpLock);
  QSynch::SmartWriteLock schemeLock(*mpSchemeLock);
  // The slot owns its object: a new one replaces (and deletes) it, but the
  // object it already holds is kept; deleting it would leave the slot, and
  // every later copy, on freed memory. The PUs are sent the table either way.
  if (mSchemes[index] != scheme) {
    delete mSchemes[index];
    mSchemes[index] = scheme;
  }
  ++mSchemeVersion;
  for (KovPU* pu : mPUs) SendSchemesNoLock(pu);
  return S_OK;
}

void PUManager::SendSchemesNoLock(KovPU* pu) {
  const HRESULT hr = pu->UpdateConfiguration(CloneSchemesNoLock());
  if (FAILED(hr)) {
    KOV_LOG_MESSAGE(ErrorRouter,
                    _T("PUManager::UpdateConfiguration(): UpdateConfiguration() failed for PU: %1, HR = %2, continuing with other PUs."),
                    << pu->GetName() << KovFormat::WideHex << hr);
  }
}

HRESULT PUManager::UpdatePUSettings(int projectId, ICZunProjectReference* project) {
  if (!project) return E_POINTER;
  int32_t value = 0;
  const HRESULT hr = project->get_NumericProjectSetting(kMaxUserExecutingJobsSetting, &value);
  if (FAILED(hr)) return hr;
  // The read lock keeps the PU list still while PUs may be created.
  QSynch::SmartReadLock lock(*mpLock);
  for (KovPU* pu : mPUs) {
    if (!pu) continue;
    const HRESULT refused = pu->SetMaxUserExecutingJobs(projectId, static_cast<uint32_t>(value));
    if (FAILED(refused)) {
      KOV_LOG_MESSAGE(ErrorRouter,
                      _T("PUManager::UpdatePUSettings(): SetMaxUserExecutingJobs() failed for PU: %1, HR = %2, continuing with other PUs."),
                      << pu->GetName() << KovFormat::WideHex << refused);
    }
  }
  return S_OK;
}
