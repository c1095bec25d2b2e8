// PUManager: the job-task and PU registries, the shared references, the
// forwarding of single-PU operations and the governor check.

#include "QPU/KovPU.h"
#include "frame/KovExceptionLog.h"
#include "frame/KovResultCodes.h"
#include "pu/KovUnitLookup.h"
#include "pu/PUManager.h"

namespace {

// Keeps the job-task lists in step by index: the position found in the names list selects both the
// prototype in mJobTasks and the serving PUs in mTaskPUs. Lookups hold mpLock for reading,
// registration and the setters hold it for writing. Callers receive clones of job tasks but
// pointers to the registered PUs themselves. Operations on one PU resolve it through FindPUById
// and call it after the lock is released, and the governor check likewise clones its task under
// the lock and runs the clone outside it.
int IdOf(const KovPU* pu) { return pu->GetId(); }

// A new copy of the job-task prototype at `index` for the caller; `found`
// (the names list's answer for the index) when the index holds none.
HRESULT CloneJobTaskAt([[maybe_unused]] const QSynch::RWLock& lock,
                       const std::vector<std::unique_ptr<KovJobTask>>& tasks, int32_t index, HRESULT found,
                       KovJobTask** ppTask) KOV_REQUIRES_SHARED(lock) {
  // Callers start the index at -1, so a lookup that succeeds without setting it ends here, and its
  // success code goes back with a null task. Callers must therefore test the pointer as well as
  // the result.
  if (index < 0 || static_cast<size_t>(index) >= tasks.size() || !tasks[index]) return found;
  return tasks[index]->CloneJobTask(ppTask);
}

}  // namespace

// ---- Job-task registry ---------------------------------------------------

HRESULT PUManager::AddJobTask(const std::u16string& name, int id, KovJobTask* task) {
  HRESULT hr = S_OK;
  {
    QSynch::SmartWriteLock lock(*mpLock);
    // Room first, so that a registered name always has its task and list.
    mJobTasks.reserve(mJobTasks.size() + 1);
    mTaskPUs.reserve(mTaskPUs.size() + 1);
    // A refused name adds nothing to the other two lists, so their indexes stay aligned with the
    // names.
    hr = mJobTaskNames.AddNameCopy(name, id);
    if (SUCCEEDED(hr)) {
      // Ownership of the task passes to the registry here. When the name was refused, this line is
      // not reached and the task stays with the caller.
      mJobTasks.emplace_back(task);
      // The list starts empty but must exist, because GetPUbyJobTask uses the same index to reach
      // it.
      mTaskPUs.push_back(std::make_unique<PUList>());
    }
  }
  (void)KovJobTask::AddName(name, id);
  // This is the answer of the manager's own names list. KovJobTask::AddName runs after the lock is
  // released, whether or not that list accepted the name, and its result is dropped.
  return hr;
}

HRESULT PUManager::GetJobTask(const std::u16string& name, KovJobTask** ppTask) {
  if (!ppTask) return E_POINTER;
  *ppTask = nullptr;
  QSynch::SmartReadLock lock(*mpLock);
  int32_t index = -1;
  const HRESULT hr = mJobTaskNames.NameToIndex(name, &index);
  // The clone is made while the read lock is still held, so a concurrent AddJobTask cannot
  // reallocate the task list under it.
  return FAILED(hr) ? hr : CloneJobTaskAt(*mpLock, mJobTasks, index, hr, ppTask);
}

HRESULT PUManager::GetJobTask(int id, KovJobTask** ppTask) {
  if (!ppTask) return E_POINTER;
  *ppTask = nullptr;
  QSynch::SmartReadLock lock(*mpLock);
  int32_t index = -1;
  const HRESULT hr = mJobTaskNames.IdToIndex(id, &index);
  return FAILED(hr) ? hr : CloneJobTaskAt(*mpLock, mJobTasks, index, hr, ppTask);
}

HRESULT PUManager::GetJobTaskName(int id, std::u16string& name) {
  name.clear();
  QSynch::SmartReadLock lock(*mpLock);
  // The lookup writes to a local string, so the caller's name stays empty on failure even if the
  // lookup left something behind.
  std::u16string found;
  const HRESULT hr = mJobTaskNames.IdToName(id, &found);
  if (SUCCEEDED(hr)) name = std::move(found);
  return hr;
}

HRESULT PUManager::GetJobTaskId(const std::u16string& name, int* pId) {
  if (!pId) return E_POINTER;
  *pId = -1;
  QSynch::SmartReadLock lock(*mpLock);
  int32_t id = -1;
  const HRESULT hr = mJobTaskNames.NameToId(name, &id);
  *pId = id;
  return hr;
}

// ---- PU registry -----------------------------------------------------------

HRESULT PUManager::GetPUId(const std::u16string& name, int* pId) {
  if (!pId) return E_POINTER;
  *pId = -1;
  QSynch::SmartReadLock lock(*mpLock);
  return KovUnitLookup::IdByName(*mpLock, mPUNames, name, pId);
}

HRESULT PUManager::GetPU(const std::u16string& name, KovPU** ppPU) {
  if (!ppPU) return E_POINTER;
  *ppPU = nullptr;
  QSynch::SmartReadLock lock(*mpLock);
  return KovUnitLookup::ByName(*mpLock, mPUNames, mPUs, name, IdOf, ppPU);
}

HRESULT PUManager::GetPU(int id, KovPU** ppPU) {
  if (!ppPU) return E_POINTER;
  *ppPU = nullptr;
  QSynch::SmartReadLock lock(*mpLock);
  *ppPU = KovUnitLookup::ById(*mpLock, mPUs, id, IdOf);
  return S_OK;
}

HRESULT PUManager::GetPUName(int id, std::u16string& name) {
  QSynch::SmartReadLock lock(*mpLock);
  return KovUnitLookup::NameById(*mpLock, mPUNames, id, name);
}

// Picks the PU with the lowest load among those serving the task. A task without a usable list, or
// with nobody serving it, gives S_OK and a null PU.
HRESULT PUManager::GetPUbyJobTask(int taskId, KovPU** ppPU) {
  if (!ppPU) return E_POINTER;
  *ppPU = nullptr;
  QSynch::SmartReadLock lock(*mpLock);
  int32_t index = -1;
  (void)mJobTaskNames.IdToIndex(taskId, &index);
  // The lookup's own result is ignored, so this index test alone decides whether the task is
  // known.
  if (index < 0 || static_cast<size_t>(index) >= mTaskPUs.size() || !mTaskPUs[index]) return S_OK;
  const PUList& serving = *mTaskPUs[index];
  if (serving.empty()) return S_OK;
  // A single candidate is returned without asking for its load, so a failing GetLoad cannot affect
  // this case.
  if (serving.size() == 1) {
    *ppPU = serving.front();
    return S_OK;
  }
  int32_t best = INT32_MAX;
  for (KovPU* pu : serving) {
    int32_t load = 0;
    const HRESULT hr = pu->GetLoad(&load);
    if (FAILED(hr)) return hr;  // the output keeps the PU chosen so far
    // The strict comparison keeps the earlier PU on a tie: loads 5, 2, 2 select the second PU.
    if (load < best) {
      *ppPU = pu;
      best = load;
    }
  }
  return S_OK;
}

HRESULT PUManager::GetPUList(std::vector<KovPU*>** ppList) {
  if (!ppList) return E_POINTER;
  // The caller receives a new vector and must delete it. It is a snapshot of pointers, not of PUs,
  // so later changes to the registry do not show in it.
  QSynch::SmartReadLock lock(*mpLock);
  *ppList = new std::vector<KovPU*>(mPUs);
  return S_OK;
}

// ---- Shared references -----------------------------------------------------

HRESULT PUManager::SetJobManager(KovJobManager* jobManager) {
  // The write lock ensures that a getter on another thread reads either the previous pointer or
  // the new one. The other setters below follow the same pattern.
  QSynch::SmartWriteLock lock(*mpLock);
  mpJobManager = jobManager;
  return S_OK;
}

HRESULT PUManager::GetJobManager(KovJobManager** ppJobManager) {
  if (!ppJobManager) return E_POINTER;
  QSynch::SmartReadLock lock(*mpLock);
  *ppJobManager = mpJobManager;
  return S_OK;
}

HRESULT PUManager::SetJobExec(KovJobExec* jobExec) {
  QSynch::SmartWriteLock lock(*mpLock);
  mpJobExec = jobExec;
  return S_OK;
}

HRESULT PUManager::GetJobExec(KovJobExec** ppJobExec) {
  if (!ppJobExec) return E_POINTER;
  QSynch::SmartReadLock lock(*mpLock);
  *ppJobExec = mpJobExec;
  return S_OK;
}

HRESULT PUManager::SetDependencyManager(DependencyManager* dependencyManager) {
  QSynch::SmartWriteLock lock(*mpLock);
  mpDependencyManager = dependencyManager;
  return S_OK;
}

HRESULT PUManager::GetDependencyManager(DependencyManager** ppDependencyManager) {
  if (!ppDependencyManager) return E_POINTER;
  QSynch::SmartReadLock lock(*mpLock);
  *ppDependencyManager = mpDependencyManager;
  return S_OK;
}

HRESULT PUManager::SetJobDataFactory(KovJobDataFactory factory) {
  QSynch::SmartWriteLock lock(*mpLock);
  mJobDataFactory = factory;
  return S_OK;
}

HRESULT PUManager::GetJobDataFactory(KovJobDataFactory* pFactory) {
  if (!pFactory) return E_POINTER;
  QSynch::SmartReadLock lock(*mpLock);
  *pFactory = mJobDataFactory;
  return S_OK;
}

// ---- One PU by id ----------------------------------------------------------
// The lookup reports success with no PU for an unknown id; these operations
// must not call a missing PU, so they answer E_KOV_PU_NOT_FOUND then.

HRESULT PUManager::FindPUById(int id, KovPU** ppPU) {
  // GetPU releases mpLock before returning, so the operations built on this method use the PU
  // without the lock. The PU must stay alive until they finish.
  const HRESULT hr = GetPU(id, ppPU);
  if (FAILED(hr)) return hr;
  // Callers test only FAILED(hr) before using the pointer, so a missing PU has to become a failure
  // code here.
  return *ppPU ? S_OK : E_KOV_PU_NOT_FOUND;
}

HRESULT PUManager::StartPU(int id) {
  KovPU* pu = nullptr;
  const HRESULT hr = FindPUById(id, &pu);
  // The PU's result is returned unchanged and not logged, unlike in StartPUs.
  return FAILED(hr) ? hr : pu->StartThreads();
}

HRESULT PUManager::StopPU(int id) {
  KovPU* pu = nullptr;
  const HRESULT hr = FindPUById(id, &pu);
  return FAILED(hr) ? hr : pu->StopThreads();
}

HRESULT PUManager::WaitForPUCompletion(int id, uint32_t timeoutMs) {
  KovPU* pu = nullptr;
  const HRESULT hr = FindPUById(id, &pu);
  if (FAILED(hr)) return hr;
  // Any answer but S_OK, even S_FALSE, becomes E_FAIL, so the PU's own code is lost.
  // WaitForPUsCompletion returns the original code instead.
  return pu->WaitForPUCompletion(timeoutMs) != S_OK ? E_FAIL : hr;
}

HRESULT PUManager::GetStation(int id, KovJobStation** ppStation) {
  if (!ppStation) return E_POINTER;
  *ppStation = nullptr;
  KovPU* pu = nullptr;
  const HRESULT hr = FindPUById(id, &pu);
  return FAILED(hr) ? hr : pu->GetStation(ppStation);
}

HRESULT PUManager::GetThreadPool(int id, KovThreadPool** ppPool) {
  if (!ppPool) return E_POINTER;
  *ppPool = nullptr;
  KovPU* pu = nullptr;
  const HRESULT hr = FindPUById(id, &pu);
  return FAILED(hr) ? hr : pu->GetThreadPool(ppPool);
}

HRESULT PUManager::SetThreads(int id, int count) {
  KovPU* pu = nullptr;
  const HRESULT hr = FindPUById(id, &pu);
  return FAILED(hr) ? hr : pu->SetThreads(count);
}

HRESULT PUManager::SetThreadsForQ(int id, const std::list<std::u16string>& queueNames, int count) {
  KovPU* pu = nullptr;
  const HRESULT hr = FindPUById(id, &pu);
  // The PU takes the count before the queue names, the reverse of this method's order.
  return FAILED(hr) ? hr : pu->SetThreadsForQ(count, queueNames);
}

HRESULT PUManager::GetThreadsForQ(int id, const std::list<std::u16string>& queueNames, int* pCount) {
  if (!pCount) return E_POINTER;
  *pCount = -1;
  KovPU* pu = nullptr;
  const HRESULT hr = FindPUById(id, &pu);
  return FAILED(hr) ? hr : pu->GetThreadsForQ(pCount, queueNames);
}

// ---- Governors -------------------------------------------------------------

HRESULT PUManager::CheckGoverners(KovJob* job) {
  // The check is the host's code: whatever it throws (its Clone included)
  // is reported and becomes a failure, which the executor hands back with
  // the job's running flag cleared.
  try {
    KovTask* copy = nullptr;
    {
      // The lock covers only the test and the clone. Run happens after it is released, so a slow
      // check does not block writers.
      QSynch::SmartReadLock lock(*mpLock);
      // Without a governor check (InitPUs has not run) nothing holds a job.
      if (!mpCheckGovernersTask) return S_OK;
      // Each call works on its own copy, so jobs checked at the same time do not overwrite each
      // other's SetJob on the shared prototype.
      const HRESULT hr = mpCheckGovernersTask->Clone(&copy);
      if (FAILED(hr)) return hr;
    }
    // A prototype that answers success without a copy has no check to run:
    // the job goes on, as without a governor check.
    if (!copy) return S_OK;
    // Ownership is taken before the cast, so the copy is also deleted on the E_NOINTERFACE return
    // and when something below throws.
    std::unique_ptr<KovTask> owned(copy);
    auto* check = dynamic_cast<KovJobTask*>(copy);
    if (!check) return E_NOINTERFACE;
    check->SetJob(job);
    HRESULT hr = check->Run();
    // Only a clean run is reinterpreted: S_OK with outcome 2 becomes S_FALSE, S_OK with another
    // outcome stays S_OK, and a failed run keeps its code.
    if (hr == S_OK && check->GetOutcome() == 2) hr = S_FALSE;
    // The job belongs to the caller, so it is detached before the copy is destroyed on return.
    check->SetJob(nullptr);
    return hr;
  } catch (...) {
    return QKovJobExec::ReportCaughtException(u"PUManager", u"CheckGoverners");
  }
}
