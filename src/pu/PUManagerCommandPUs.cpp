// PUManager: the command-PU registry, the construction of the two command
// PUs, their lifecycle and their teardown.

#include <new>

#include "QBase/Message.h"
#include "QThread/KovRecurrentTask.h"
#include "command/KovCommandPU.h"
#include "frame/KovLog.h"
#include "frame/KovResultCodes.h"
#include "pu/CommandPUMaintenanceTask.h"
#include "pu/KovUnitLookup.h"
#include "pu/PUManager.h"

namespace {

// The id starts at -1, so a command PU whose GetId fails without writing a value is seen as -1.
// The lookups by name and by id below take this function as their way to read an id from a command
// PU.
int IdOf(const KovCommandPU* commandPU) {
  int id = -1;
  (void)commandPU->GetId(&id);
  return id;
}

}  // namespace

// ---- Registry --------------------------------------------------------------

HRESULT PUManager::GetCommandPUId(const std::u16string& name, int* pId) {
  if (!pId) return E_POINTER;
  *pId = -1;
  QSynch::SmartReadLock lock(*mpLock);
  return KovUnitLookup::IdByName(*mpLock, mCommandPUNames, name, pId);
}

// The read lock covers the lookup only and is gone when the caller receives the pointer. The
// registry keeps ownership: the caller must not delete the command PU, nor use it after
// DestroyCommandPUs.
HRESULT PUManager::GetCommandPU(const std::u16string& name, KovCommandPU** ppPU) {
  if (!ppPU) return E_POINTER;
  *ppPU = nullptr;
  QSynch::SmartReadLock lock(*mpLock);
  return KovUnitLookup::ByName(*mpLock, mCommandPUNames, mCommandPUs, name, IdOf, ppPU);
}

HRESULT PUManager::GetCommandPU(int id, KovCommandPU** ppPU) {
  if (!ppPU) return E_POINTER;
  *ppPU = nullptr;
  QSynch::SmartReadLock lock(*mpLock);
  *ppPU = KovUnitLookup::ById(*mpLock, mCommandPUs, id, IdOf);
  // S_OK comes back whatever ById returned, so the result code does not tell whether the id is
  // known; the caller has to look at the pointer.
  return S_OK;
}

// Gives the command PU that was registered first. InitCommandPUs creates kCommandPUName before the
// performance counter one, so that is normally the one at the front; if its creation failed, the
// other takes its place. An empty registry gives S_FALSE and a null pointer.
HRESULT PUManager::GetCommandPU(KovCommandPU** ppPU) {
  if (!ppPU) return E_POINTER;
  QSynch::SmartReadLock lock(*mpLock);
  *ppPU = mCommandPUs.empty() ? nullptr : mCommandPUs.front();
  return *ppPU ? S_OK : S_FALSE;
}

HRESULT PUManager::GetCommandPUName(int id, std::u16string& name) {
  QSynch::SmartReadLock lock(*mpLock);
  return KovUnitLookup::NameById(*mpLock, mCommandPUNames, id, name);
}

// The type is ignored: every value leads to the command PU at the front of the registry.
HRESULT PUManager::GetCommandPUbyType(int /*type*/, KovCommandPU** ppPU) { return GetCommandPU(ppPU); }

// One pair is special: type 92 with subtype -1 is looked up by the performance counter name. Any
// other pair, such as 92 with 0, ends at the first command PU.
HRESULT PUManager::GetCommandPUbyType(int type, int subtype, KovCommandPU** ppPU) {
  if (type == 92 && subtype == -1) return GetCommandPU(std::u16string(kPerfCountersCommandPUName), ppPU);
  return GetCommandPUbyType(type, ppPU);
}

// ---- Construction ----------------------------------------------------------

HRESULT PUManager::InitCommandPUs() {
  {
    QSynch::SmartWriteLock lock(*mpLock);
    // This default is shared with the job PUs, and InitPUs sets it to 0. Calling InitPUs after
    // this point would undo the 4000, and a job PU created by the short CreatePU after it would
    // get 4000. It must be set before the CreateCommandPU calls below, which read it.
    mDefaultDisplayPeriodicity = 4000;
  }
  // Stays null when the definition cannot be read or holds no unit of the wanted name. That stops
  // nothing: the command PU is then created without a unit.
  KovComPtr<ICZunProcessingUnit> config;
  KovComPtr<ICZunServerDef> serverDef = CopyServerDef();
  KovComPtr<ICZunProcessingUnits> units;
  HRESULT hr = serverDef ? serverDef->get_ProcessingUnits(&units) : S_OK;
  if (!serverDef || FAILED(hr) || !units) {
    // The texts name InitPUs: the same reading serves both.
    KOV_LOG_MESSAGE(ErrorRouter, _T("PUManager::InitPUs: get_ProcessingUnits from ICZunServerDef failed: %1"),
                    << KovFormat::WideHex << hr);
  } else {
    int32_t count = 0;
    if (SUCCEEDED(units->Count(&count)) && count > 0) {
      // The collection counts from 1, so the last valid index is count itself.
      for (int32_t i = 1; i <= count; ++i) {
        KovComPtr<ICZunProcessingUnit> unit;
        hr = units->ItemByIndex(i, &unit);
        if (FAILED(hr) || !unit) {
          KOV_LOG_MESSAGE(ErrorRouter,
                          _T("PUManager::InitPUs: ItemByIndex from ICZunProcessingUnits failed: index = %1, RC=%2"),
                          << KovFormat::Dec << i << KovFormat::WideHex << hr);
          break;
        }
        KovBStr name;
        hr = unit->get_Name(&name);
        if (FAILED(hr)) {
          KOV_LOG_MESSAGE(ErrorRouter, _T("PUManager::InitPUs: Name from ICZunProcessingUnit failed: index = %1, RC=%2"),
                          << KovFormat::Dec << i << KovFormat::WideHex << hr);
          config = unit;
          break;
        }
        if (name.Str() == kCommandPUName) {
          config = unit;
          break;
        }
      }
    }
  }
  (void)CreateCommandPU(kCommandPUName, config.Get(), 0, 0, 0);
  (void)CreateCommandPU(kPerfCountersCommandPUName, nullptr, 5, 5, 5);
  // Both creation results are dropped, so one command PU that cannot be built neither prevents the
  // other nor makes the initialization fail.
  return S_OK;
}

HRESULT PUManager::CreateCommandPU(const std::u16string& name, ICZunProcessingUnit* unit, int threadParam1,
                                   int threadParam2, int threadParam3) {
  int maintenanceFrequency = 0;
  uint32_t displayPeriodicity = 0;
  {
    // Both defaults are read under one lock, so they belong together. The block ends before the
    // longer form is called, because that one takes the same lock for writing.
    QSynch::SmartReadLock lock(*mpLock);
    maintenanceFrequency = mDefaultMaintenanceFrequency;
    displayPeriodicity = mDefaultDisplayPeriodicity;
  }
  return CreateCommandPU(name, unit, maintenanceFrequency, displayPeriodicity, threadParam1, threadParam2,
                         threadParam3);
}

HRESULT PUManager::CreateCommandPU(const std::u16string& name, ICZunProcessingUnit* unit, int maintenanceFrequency,
                                   uint32_t displayPeriodicity, int threadParam1, int threadParam2,
                                   int threadParam3) {
  if (KOV_LOG_ENABLED(TraceRouter)) {
    const std::u16string lMemString = u"Begin CreateCommandPU : " + name;
    KOV_LOG_STRING(TraceRouter, lMemString);
  }
  int id = 0;
  DependencyManager* dependencyManager = nullptr;
  {
    // A write lock, because the counter changes. Job PUs draw their ids from the same counter, so
    // the two kinds do not share an id; a creation that fails later leaves a gap in the numbering.
    QSynch::SmartWriteLock lock(*mpLock);
    id = mNextUnitId++;
    dependencyManager = mpDependencyManager;
  }
  // The frequency is in seconds and the task wants milliseconds: the default of 300 set by InitPUs
  // becomes 300000. The product fits 32 bits up to 4294967 seconds and wraps above that.
  const uint32_t periodMs = static_cast<uint32_t>(maintenanceFrequency) * 1000u;
  auto* maintenanceTask = new KovRecurrentTask(id, new CommandPUMaintenanceTask, periodMs);

  KovCommandPU* commandPU = nullptr;
  KOV_LOG_STRING(TraceRouter, L"Before Creating new KovCommandPU");
  try {
    // Allocated without throwing, so that a command PU that cannot even be
    // allocated (its constructor never ran, the maintenance task is still
    // ours) is told apart from one whose construction failed.
    commandPU = new (std::nothrow) KovCommandPU(name.c_str(), mThreadMgr, id, maintenanceTask, displayPeriodicity,
                                                dependencyManager, true, unit, threadParam1, threadParam2,
                                                threadParam3);
  } catch (const QBase::Message& e) {
    // The command PU takes the maintenance task over before anything in its
    // construction can throw, and its unwinding has deleted it already;
    // deleting it here as well would delete it twice.
    KOV_LOG_MESSAGE(ErrorRouter, _T("Exception caught: PUManager::CreateCommandPU. Message: %1."), << e.GetMessage());
    return E_KOV_BASE_EXCEPTION;
  } catch (const std::bad_alloc&) {
    // Its queue or pool could not be allocated: like any command PU that
    // cannot be built, it is reported and not registered, and the other
    // command PU is still built. The unwinding deleted the maintenance task.
    KOV_LOG_MESSAGE(ErrorRouter, _T("PUManager::CreateCommandPU: Out of memory building command PU:%1."), << name);
    return E_OUTOFMEMORY;
  }
  if (commandPU == nullptr) {
    delete maintenanceTask;
    KOV_LOG_MESSAGE(ErrorRouter, _T("PUManager::CreateCommandPU: Out of memory building command PU:%1."), << name);
    return E_OUTOFMEMORY;
  }
  KOV_LOG_STRING(TraceRouter, L"After Creating new KovCommandPU");

  HRESULT hr = S_OK;
  {
    // The lock is taken again only now, so that construction does not hold up readers. Name and
    // pointer are added under one lock, so no reader finds the name without its command PU. A
    // refused name leaves the list untouched.
    QSynch::SmartWriteLock lock(*mpLock);
    hr = mCommandPUNames.AddNameCopy(name, id);
    if (SUCCEEDED(hr)) mCommandPUs.push_back(commandPU);
  }
  if (FAILED(hr)) {
    // Not registered (its name is taken): nobody can reach it, and its
    // threads have not been started.
    delete commandPU;
    return hr;
  }
  if (KOV_LOG_ENABLED(TraceRouter)) {
    const std::u16string lMemString = u"End CreateCommandPU : " + name;
    KOV_LOG_STRING(TraceRouter, lMemString);
  }
  return S_OK;
}

// ---- Lifecycle -------------------------------------------------------------

HRESULT PUManager::StartCommandPUs() {
  QSynch::SmartReadLock lock(*mpLock);
  for (KovCommandPU* pu : mCommandPUs) {
    const HRESULT hr = pu->StartThreads();
    // Anything but S_OK is logged here, success codes such as S_FALSE included. The loop goes on,
    // and the caller gets S_OK even when no command PU started.
    if (hr != S_OK) {
      KOV_LOG_MESSAGE(ErrorRouter,
                      _T("PUManager::StartCommandPUs(): StartThreads() failed for PU: %1, HR = %2, continuing with other PUs."),
                      << pu->GetName() << KovFormat::WideHex << hr);
    }
  }
  return S_OK;
}

HRESULT PUManager::StopCommandPUs() {
  QSynch::SmartReadLock lock(*mpLock);
  for (KovCommandPU* pu : mCommandPUs) {
    const HRESULT hr = pu->StopThreads();
    if (hr != S_OK) {
      KOV_LOG_MESSAGE(ErrorRouter,
                      _T("PUManager::StopPUs(): StopThreads() failed for CommandPU: %1, HR = %2, continuing with other PUs."),
                      << pu->GetName() << KovFormat::WideHex << hr);
    }
  }
  return S_OK;
}

// Each command PU gets the full timeout, one after the other, so two of them with 5000 can take
// about 10 seconds together. The read lock is held throughout, which keeps registrations waiting.
HRESULT PUManager::WaitForCommandPUsCompletion(uint32_t timeoutMs) {
  QSynch::SmartReadLock lock(*mpLock);
  HRESULT first = S_OK;
  for (KovCommandPU* pu : mCommandPUs) {
    const HRESULT hr = pu->WaitForPUCompletion(timeoutMs);
    if (hr != S_OK) {
      KOV_LOG_MESSAGE(ErrorRouter,
                      _T("PUManager::WaitForCommandPUsCompletion(): WaitForPUCompletion() failed for PU: %1, HR = %2, continuing with other PUs."),
                      << pu->GetName() << KovFormat::WideHex << hr);
      // Only the first result other than S_OK is kept: S_OK, S_FALSE, E_FAIL in that order returns
      // S_FALSE. Later ones appear in the log alone.
      if (first == S_OK) first = hr;
    }
  }
  return first;
}

// Takes no lock, so the caller must make sure that nobody is using the registry or a pointer
// obtained from it. The names stay in mCommandPUNames; only the objects and their list go.
void PUManager::DestroyCommandPUs() {
  for (KovCommandPU* pu : mCommandPUs) delete pu;
  mCommandPUs.clear();
}
