// PUManager: building the PUs from the server definition (InitPUs and the
// two forms of CreatePU).

#include <list>
#include <memory>
#include <new>
#include <vector>

#include "QBase/Message.h"
#include "QPU/KovPU.h"
#include "frame/KovExceptionLog.h"
#include "frame/KovLog.h"
#include "frame/KovResultCodes.h"
#include "pu/PUManager.h"

namespace {

// What the reading CreatePU prepares for one PU until the building CreatePU
// takes it: the id array, the job-task copies and the count filled so far.
struct PreparedTasks {
  explicit PreparedTasks(int capacity) : ids(new int[capacity]()), tasks(new KovJobTask*[capacity]()) {}
  ~PreparedTasks() { Discard(); }
  void Discard() {
    if (tasks) {
      for (int i = 0; i < count; ++i) delete tasks[i];
      delete[] tasks;
      tasks = nullptr;
    }
    delete[] ids;
    ids = nullptr;
    count = 0;
  }
  int* ids;
  KovJobTask** tasks;
  int count = 0;
};

// The PU reads its thread counts from the unit's queue and falls back to
// its defaults, without a word, when that read fails. The failure is logged
// here as the command PU logs it; a unit without a queue is not a failure.
// The queue is read a second time for this only while the report can be
// seen.
void ReportUnreadableQueue(const std::u16string& name, ICZunProcessingUnit* unit) {
  if (!unit || !KOV_LOG_ENABLED(ErrorRouter)) return;
  KovComPtr<ICZunQueue> queue;
  HRESULT hr = unit->get_Queue(&queue);
  if (SUCCEEDED(hr) && queue) {
    int minThreads = 0, maxThreads = 0, threads = 0;
    hr = KovPU::GetThreadParameters(name, queue.Get(), nullptr, KovPU::kDefaultMinThreads, KovPU::kDefaultMaxThreads,
                                    KovPU::kDefaultThreads, minThreads, maxThreads, threads);
  }
  if (FAILED(hr)) KOV_LOG_MESSAGE(ErrorRouter, KOVQ_QSTRUCTURE_ERROR, << name);
}

void DeleteSchemeTable(KovJobScheme** schemes) {
  if (!schemes) return;
  for (int i = 0; i < kKovSchemeSlots; ++i) delete schemes[i];
  delete[] schemes;
}

}  // namespace

KovJobScheme** PUManager::CloneSchemesNoLock() {
  auto** table = new KovJobScheme*[kKovSchemeSlots]();
  for (int i = 0; i < kKovSchemeSlots; ++i) {
    if (mSchemes[i]) (void)mSchemes[i]->Clone(&table[i]);
  }
  return table;
}

HRESULT PUManager::InitPUs(KovJobTask* puTask, KovJobTask* checkGovernersTask) {
  if (!puTask || !checkGovernersTask) {
    // Both prototypes are needed: every PU and every governor check copies
    // them. What was given stays the caller's.
    return E_INVALIDARG;
  }
  int priorityScheme = 0, minThreads = 0, maxThreads = 0, maintenanceFrequency = 0;
  uint32_t displayPeriodicity = 0;
  {
    QSynch::SmartWriteLock lock(*mpLock);
    mpPUTask.reset(puTask);
    mpCheckGovernersTask.reset(checkGovernersTask);
    priorityScheme = mDefaultPriorityScheme = 0;
    minThreads = mDefaultMinThreadsPerQ = 2;
    maxThreads = mDefaultMaxThreadsPerQ = 4;
    maintenanceFrequency = mDefaultMaintenanceFrequency = 300;
    displayPeriodicity = mDefaultDisplayPeriodicity = 0;
  }
  KOV_LOG_MESSAGE(ScopeTraceRouter,
                  _T("PUManager::InitPUs: DefaultPriorityScheme:%1, DefaultMinThreadsPerQ:%2, DefaultMaxThreadsPerQ:%3, DefaultMaintenanceFrequency:%4, DefaultDisplayPeriodicity:%5"),
                  << KovFormat::Dec << priorityScheme << minThreads << maxThreads << maintenanceFrequency
                  << displayPeriodicity);

  KovComPtr<ICZunProcessingUnits> units;
  KovComPtr<ICZunServerDef> serverDef = CopyServerDef();
  // Without a definition, or without a collection behind a success, there
  // is nothing to build: that is a failure, not a success.
  HRESULT hr = serverDef ? serverDef->get_ProcessingUnits(&units) : E_FAIL;
  if (SUCCEEDED(hr) && !units) hr = E_FAIL;
  if (FAILED(hr)) {
    KOV_LOG_MESSAGE(ErrorRouter, _T("PUManager::InitPUs: get_ProcessingUnits from ICZunServerDef failed: %1"),
                    << KovFormat::WideHex << hr);
    return hr;
  }
  int32_t count = 0;
  hr = units->Count(&count);
  if (FAILED(hr)) {
    KOV_LOG_MESSAGE(ErrorRouter, _T("PUManager::InitPUs: Count from ICZunProcessingUnits failed: %1"),
                    << KovFormat::WideHex << hr);
    return hr;
  }
  KOV_LOG_MESSAGE(ConfigTraceRouter, _T("PUManager::InitPUs: Number of ProcessingUnits: %1"),
                  << KovFormat::Dec << count);

  for (int32_t i = 1; i <= count; ++i) {
    KovComPtr<ICZunProcessingUnit> unit;
    hr = units->ItemByIndex(i, &unit);
    if (SUCCEEDED(hr) && !unit) hr = E_FAIL;
    if (FAILED(hr)) {
      KOV_LOG_MESSAGE(ErrorRouter, _T("PUManager::InitPUs: ItemByIndex from ICZunProcessingUnits failed: index = %1, RC=%2"),
                      << KovFormat::Dec << i << KovFormat::WideHex << hr);
      return hr;
    }
    KovBStr name;
    hr = unit->get_Name(&name);
    if (FAILED(hr)) {
      KOV_LOG_MESSAGE(ErrorRouter, _T("PUManager::InitPUs: Name from ICZunProcessingUnit failed: index = %1, RC=%2"),
                      << KovFormat::Dec << i << KovFormat::WideHex << hr);
      return hr;
    }
    const std::u16string puName = name.Str();
    KOV_LOG_MESSAGE(ScopeTraceRouter, _T("PUManager::InitPUs: ProcessingUnit %1: %2"),
                    << KovFormat::Dec << i << puName);
    if (FAILED(CreatePU(puName, unit.Get()))) {
      KOV_LOG_MESSAGE(ErrorRouter, _T("PUManager::InitPUs(): CreatePU() failed for PU: %1, will be ignored."),
                      << puName);
    }
  }
  return S_OK;
}

HRESULT PUManager::CreatePU(const std::u16string& name, ICZunProcessingUnit* unit) {
  if (!unit) {
    KOV_LOG_MESSAGE(ErrorRouter, _T("PUManager::CreatePU: NULL ICZunProcessingUnit interface pointer!, PUName:%1."),
                    << name);
    return E_INVALIDARG;
  }
  KovComPtr<ICZunTaskList> taskList;
  HRESULT hr = unit->get_Tasks(&taskList);
  if (SUCCEEDED(hr) && !taskList) hr = E_FAIL;  // no list is no PU
  if (FAILED(hr)) {
    KOV_LOG_MESSAGE(ErrorRouter, _T("PUManager::CreatePU: ICZunProcessingUnit::get_Tasks failed!, PUName:%1."),
                    << name);
    return hr;
  }
  int32_t count = 0;
  hr = taskList->Count(&count);
  if (FAILED(hr)) {
    KOV_LOG_MESSAGE(ErrorRouter, _T("PUManager::CreatePU: ICZunTaskList::Count failed!, PUName:%1."), << name);
    return hr;
  }
  if (count <= 0) {
    KOV_LOG_MESSAGE(ErrorRouter,
                    _T("PUManager::CreatePU: ICZunTaskList::Count returned a tasklist size of %1, PUName:%2."),
                    << KovFormat::Dec << count << name);
    return E_KOV_NO_VALID_TASKS;
  }

  PreparedTasks prepared(count);
  KovJobDataFactory factory = nullptr;
  {
    QSynch::SmartReadLock lock(*mpLock);
    factory = mJobDataFactory;
  }
  for (int32_t k = 0; k < count; ++k) {
    KovComPtr<ICZunTask> task;
    hr = taskList->ItemByIndex(k + 1, &task);
    if (FAILED(hr) || !task) {
      KOV_LOG_MESSAGE(ErrorRouter, _T("PUManager::CreatePU: ICZunTaskList::ItemByIndex failed, index =  %1, PUName:%2."),
                      << KovFormat::Dec << k << name);
      continue;
    }
    KovBStr taskNameText;
    hr = task->get_Name(&taskNameText);
    if (FAILED(hr) || !taskNameText.Get()) {
      KOV_LOG_MESSAGE(ErrorRouter, _T("PUManager::CreatePU: ICZunTask::get_Name failed, index =  %1, PUName:%2."),
                      << KovFormat::Dec << k << name);
      continue;
    }
    const std::u16string taskName = taskNameText.Str();
    KovJobTask* rawCopy = nullptr;
    hr = GetJobTask(taskName, &rawCopy);
    std::unique_ptr<KovJobTask> copy(rawCopy);
    if (FAILED(hr) || !copy) {
      KOV_LOG_MESSAGE(WarningRouter, _T("PUManager::CreatePU: CreateZunTask failed for PU:%1,task:%2. Ignoring the task."),
                      << name << taskName);
      continue;
    }
    if (copy->InitTask(factory) != S_OK) {
      KOV_LOG_MESSAGE(ErrorRouter, _T("PUManager::CreatePU: Task initialization failed for PU:%1,task:%2. Ignoring the task."),
                      << name << taskName);
      continue;
    }
    int taskId = -1;
    (void)GetJobTaskId(taskName, &taskId);
    if (taskId < 0) {
      KOV_LOG_MESSAGE(ErrorRouter,
                      _T("PUManager::CreatePU: GetJobTaskId failed to get valid task id for PU:%1,task:%2. Ignoring the task."),
                      << name << taskName);
      continue;
    }
    prepared.tasks[prepared.count] = copy.release();
    prepared.ids[prepared.count] = taskId;
    ++prepared.count;
  }
  if (prepared.count == 0) {
    KOV_LOG_MESSAGE(ErrorRouter, _T("PUManager::CreatePU: No valid tasks for PU:%1. Ignoring the PU."), << name);
    return E_KOV_NO_VALID_TASKS;
  }

  KovJobTask* puTask = nullptr;
  KovJobTask* checkTask = nullptr;
  int maintenanceFrequency = 0;
  uint32_t displayPeriodicity = 0;
  {
    QSynch::SmartReadLock lock(*mpLock);
    hr = mpPUTask ? mpPUTask->CloneJobTask(&puTask) : E_POINTER;
    maintenanceFrequency = mDefaultMaintenanceFrequency;
    displayPeriodicity = mDefaultDisplayPeriodicity;
  }
  if (FAILED(hr) || !puTask) {
    if (SUCCEEDED(hr)) hr = E_FAIL;
    KOV_LOG_MESSAGE(ConfigTraceRouter, _T("PUManager::CreatePU: Error duplicating KovJobTask: %1,task:%2. skipping PU creation."),
                    << name << u"PUTask");
    return hr;
  }
  {
    QSynch::SmartReadLock lock(*mpLock);
    hr = mpCheckGovernersTask ? mpCheckGovernersTask->CloneJobTask(&checkTask) : E_POINTER;
  }
  if (FAILED(hr) || !checkTask) {
    if (SUCCEEDED(hr)) hr = E_FAIL;
    delete puTask;
    KOV_LOG_MESSAGE(ConfigTraceRouter, _T("PUManager::CreatePU: Error duplicating KovJobTask: %1,task:%2. skipping PU creation."),
                    << name << u"CheckGovernersTask");
    return hr;
  }

  const int taskCount = prepared.count;
  int* ids = prepared.ids;
  KovJobTask** tasks = prepared.tasks;
  prepared.ids = nullptr;
  prepared.tasks = nullptr;
  prepared.count = 0;
  return CreatePU(name, unit, maintenanceFrequency, displayPeriodicity, taskCount, ids, tasks, puTask, checkTask);
}

HRESULT PUManager::CreatePU(const std::u16string& name, ICZunProcessingUnit* unit, int maintenanceFrequency,
                            unsigned long displayPeriodicity, int taskCount, int* taskIds, KovJobTask** tasks,
                            KovJobTask* puTask, KovJobTask* checkGovernersTask) {
  // Everything handed in is ours until the PU takes it; on every failure path
  // these owners discard it.
  PreparedTasks prepared(0);
  prepared.Discard();
  prepared.ids = taskIds;
  prepared.tasks = tasks;
  prepared.count = tasks ? taskCount : 0;
  std::unique_ptr<KovJobTask> puTaskCopy(puTask);
  std::unique_ptr<KovJobTask> checkTaskCopy(checkGovernersTask);

  if (KOV_LOG_ENABLED(TraceRouter)) {
    const std::u16string lMemString = u"Begin CreatePU : " + name;
    KOV_LOG_STRING(TraceRouter, lMemString);
  }

  int id = 0;
  DependencyManager* dependencyManager = nullptr;
  KovJobScheme** schemes = nullptr;
  uint64_t schemeVersion = 0;
  {
    QSynch::SmartWriteLock lock(*mpLock);
    id = mNextUnitId++;
    dependencyManager = mpDependencyManager;
    QSynch::SmartReadLock schemeLock(*mpSchemeLock);
    schemes = CloneSchemesNoLock();
    schemeVersion = mSchemeVersion;
  }

  std::u16string taskText;
  bool servesQueryEngine = false;
  {
    QSynch::SmartReadLock lock(*mpLock);
    for (int i = 0; i < taskCount; ++i) {
      std::u16string taskName;
      if (FAILED(mJobTaskNames.IdToName(taskIds[i], &taskName))) taskName = u"UnknownTask";
      if (taskName == kQueryEngineTaskName) servesQueryEngine = true;
      taskText += taskName;
      taskText += u' ';
    }
  }
  KovJobSchemeWareHouse* wareHouse = nullptr;
  if (servesQueryEngine) {
    QSynch::SmartReadLock schemeLock(*mpSchemeLock);
    if (KovJobScheme* slot = mSchemes[kWareHouseSchemeSlot]) {
      KovJobScheme* copy = nullptr;
      if (SUCCEEDED(slot->Clone(&copy)) && copy) wareHouse = new KovJobSchemeWareHouse(copy);
    }
  }

  KOV_LOG_MESSAGE(ScopeTraceRouter,
                  _T("PUManager::CreatePU: Creating PU:%1, Unit Id:%2, MaintenanceFrequency:%3 seconds, DisplayPeriodicity:%4 seconds, tasks:%5."),
                  << name << KovFormat::Dec << id << maintenanceFrequency << displayPeriodicity << taskText);
  KOV_LOG_MESSAGE(InfoRouter,
                  _T("PUManager::CreatePU: Creating PU:%1, Unit Id:%2, MaintenanceFrequency:%3 seconds, DisplayPeriodicity:%4 seconds, tasks:%5."),
                  << name << KovFormat::Dec << id << maintenanceFrequency << displayPeriodicity << taskText);

  int threadWaitLimit = 0;
  (void)GetServerDefSetting(ZunServerSettings::kThreadWaitLimitMinutes, &threadWaitLimit);
  ReportUnreadableQueue(name, unit);

  const std::list<std::u16string> names{u"Startup", u"PUList", name};
  // The id array goes to the PU; the registration below uses this copy.
  const std::vector<int> servedIds(taskIds, taskIds + taskCount);
  KovPU* pu = nullptr;
  KOV_LOG_STRING(TraceRouter, L"Before Creating new KovPU");
  try {
    pu = CreateKovPU(name, mThreadMgr, puTaskCopy.get(), checkTaskCopy.get(), id, names, nullptr, taskCount, taskIds,
                     tasks, static_cast<uint32_t>(displayPeriodicity), dependencyManager, schemes, true, unit,
                     wareHouse, threadWaitLimit);
  } catch (const QBase::Message& e) {
    QKovJobExec::LogExceptionCaught("PUManager", "CreatePU", e);
    DeleteSchemeTable(schemes);
    delete wareHouse;
    return E_KOV_BASE_EXCEPTION;
  } catch (const std::bad_alloc&) {
    // A PU that cannot be allocated is a PU that cannot be built: it is
    // reported and skipped like any other, and the other PUs are still
    // built. Nothing was taken over yet.
    KOV_LOG_MESSAGE(ErrorRouter, _T("PUManager::CreatePU: Out of memory building PU:%1."), << name);
    DeleteSchemeTable(schemes);
    delete wareHouse;
    return E_OUTOFMEMORY;
  } catch (...) {
    // Other exceptions pass to the caller; what was prepared is not leaked.
    DeleteSchemeTable(schemes);
    delete wareHouse;
    throw;
  }
  if (!pu) {
    DeleteSchemeTable(schemes);
    delete wareHouse;
    return E_OUTOFMEMORY;
  }
  KOV_LOG_STRING(TraceRouter, L"After Creating new KovPU");
  // The PU owns the copies, the arrays and the tables from here on.
  (void)puTaskCopy.release();
  (void)checkTaskCopy.release();
  prepared.ids = nullptr;
  prepared.tasks = nullptr;
  prepared.count = 0;

  HRESULT hr = S_OK;
  {
    QSynch::SmartWriteLock lock(*mpLock);
    // The name is registered first: a PU whose name is refused never enters
    // the task lists or mPUs, so no job is ever routed to an unregistered PU.
    hr = mPUNames.AddNameCopy(name, id);
    if (SUCCEEDED(hr)) {
      for (int taskId : servedIds) {
        int32_t index = -1;
        (void)mJobTaskNames.IdToIndex(taskId, &index);
        if (index < 0) continue;
        if (static_cast<size_t>(index) >= mTaskPUs.size()) mTaskPUs.resize(static_cast<size_t>(index) + 1);
        if (!mTaskPUs[index]) mTaskPUs[index] = std::make_unique<PUList>();
        mTaskPUs[index]->push_back(pu);
      }
      mPUs.push_back(pu);
      // A scheme change between the copy above and now was sent to the PUs
      // registered then, not to this one: it gets the table as it stands.
      QSynch::SmartReadLock schemeLock(*mpSchemeLock);
      if (mSchemeVersion != schemeVersion) SendSchemesNoLock(pu);
    }
  }
  if (FAILED(hr)) {
    // Not registered: nobody can reach it, and it has not been started.
    delete pu;
    return hr;
  }
  if (KOV_LOG_ENABLED(TraceRouter)) {
    const std::u16string lMemString = u"End CreatePU : " + name;
    KOV_LOG_STRING(TraceRouter, lMemString);
  }
  return S_OK;
}
