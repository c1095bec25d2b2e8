/*
 * Stands in for a real PU: it answers with values the test stores and writes down what it was
 * asked. A Scope publishes itself in a file-wide pointer and installs the factory, so PUs built
 * through that factory pass the Scope's throw set and hook. The constructor describes its
 * arguments in mReceived, frees the arrays and scheme table, and keeps the tasks as their owner.
 * Later calls may bump counters or append to lists under one mutex before they return a scripted
 * or fixed result.
 */
#include "support/KovScriptedPU.h"

#include "QBase/Message.h"

namespace {

// Holds one Scope at a time: a nested one would replace the outer, and its end would clear the
// pointer for both.
KovScriptedPU::Scope* gScope = nullptr;

// Takes ownership of the array and of the schemes in it, so each filled slot must be its own heap
// object. A table with scheme 7 in slot 0 and nothing else gives 7, then -1 in the other slots; a
// null table gives -1 throughout.
std::array<int, kKovSchemeSlots> TakeTable(KovJobScheme** schemes) {
  std::array<int, kKovSchemeSlots> ids;
  ids.fill(-1);
  if (!schemes) return ids;
  for (int i = 0; i < kKovSchemeSlots; ++i) {
    if (schemes[i]) ids[i] = schemes[i]->GetSchemeId();
    delete schemes[i];
  }
  delete[] schemes;
  return ids;
}

KovPU* ScriptedFactory(const std::u16string& name, KovThreadMgr& threadMgr, KovJobTask* puTask,
                       KovJobTask* checkGovernersTask, int id, const std::list<std::u16string>& names,
                       KovTask* maintenanceTask, int taskCount, int* taskIds, KovJobTask** tasks,
                       uint32_t displayPeriodicity, DependencyManager* dependencyManager, KovJobScheme** schemes,
                       bool flag, ICZunProcessingUnit* config, KovJobSchemeWareHouse* wareHouse,
                       int threadWaitLimit) {
  // Thrown before the PU is constructed, so none of the arguments has been taken over or deleted
  // yet.
  if (gScope && gScope->throwFor.count(name)) throw QBase::Message(u"cannot build " + name);
  auto* pu = new KovScriptedPU(name, threadMgr, puTask, checkGovernersTask, id, names, maintenanceTask, taskCount,
                               taskIds, tasks, displayPeriodicity, dependencyManager, schemes, flag, config,
                               wareHouse, threadWaitLimit);
  if (gScope && gScope->onCreate) gScope->onCreate(*pu);
  return pu;
}

}  // namespace

KovScriptedPU::Scope::Scope() {
  gScope = this;
  SetKovPUFactory(&ScriptedFactory);
}

KovScriptedPU::Scope::~Scope() {
  SetKovPUFactory(nullptr);
  gScope = nullptr;
}

KovScriptedPU::KovScriptedPU(const std::u16string& name, KovThreadMgr& /*threadMgr*/, KovJobTask* puTask,
                             KovJobTask* checkGovernersTask, int id, const std::list<std::u16string>& names,
                             KovTask* maintenanceTask, int taskCount, int* taskIds, KovJobTask** tasks,
                             uint32_t displayPeriodicity, DependencyManager* dependencyManager,
                             KovJobScheme** schemes, bool flag, ICZunProcessingUnit* config,
                             KovJobSchemeWareHouse* wareHouse, int threadWaitLimit)
    : mpPUTask(puTask), mpCheckTask(checkGovernersTask), mpMaintenanceTask(maintenanceTask), mpWareHouse(wareHouse) {
  mReceived.name = name;
  mReceived.id = id;
  mReceived.hasPUTask = puTask != nullptr;
  mReceived.hasCheckTask = checkGovernersTask != nullptr;
  mReceived.names = names;
  mReceived.hasMaintenanceTask = maintenanceTask != nullptr;
  // Ids and task pointers are copied out before the arrays are freed; the tasks live on in mTasks
  // until the PU dies.
  for (int i = 0; i < taskCount; ++i) {
    mReceived.taskIds.push_back(taskIds[i]);
    mTasks.emplace_back(tasks[i]);
  }
  delete[] taskIds;
  delete[] tasks;
  mReceived.displayPeriodicity = displayPeriodicity;
  mReceived.dependencyManager = dependencyManager;
  mReceived.schemeSlots = TakeTable(schemes);
  mReceived.flag = flag;
  mReceived.config = config;
  if (wareHouse && wareHouse->GetScheme()) mReceived.wareHouseSchemeId = wareHouse->GetScheme()->GetSchemeId();
  mReceived.threadWaitLimit = threadWaitLimit;
}

KovScriptedPU::~KovScriptedPU() = default;

// An existing pool is resized in place, so pointers already handed out by GetThreadPool stay
// valid; a negative size destroys the pool and ends their validity.
void KovScriptedPU::SetPoolSize(int threads) {
  if (threads < 0) {
    mPool.reset();
  } else if (mPool) {
    mPool->SetSize(threads);
  } else {
    mPool = std::make_unique<KovFakeThreadPool>(threads);
  }
}

void KovScriptedPU::Record(Call call) {
  std::lock_guard lock(mMutex);
  mCalls.push_back(std::move(call));
}

std::vector<KovScriptedPU::Call> KovScriptedPU::Calls() const {
  std::lock_guard lock(mMutex);
  return mCalls;
}

std::vector<KovJob*> KovScriptedPU::Entered() const {
  std::lock_guard lock(mMutex);
  return mEntered;
}

std::vector<std::array<int, kKovSchemeSlots>> KovScriptedPU::Tables() const {
  std::lock_guard lock(mMutex);
  return mTables;
}

HRESULT KovScriptedPU::Enter(KovJob* job) {
  {
    std::lock_guard lock(mMutex);
    mEntered.push_back(job);
  }
  // The lock is released by now, so the hook may call Entered or Calls on this PU without
  // deadlocking.
  if (mOnEnter) return mOnEnter(job);
  return mEnterResult.load();
}

HRESULT KovScriptedPU::StartThreads() {
  ++mStarts;
  return mStartResult.load();
}

HRESULT KovScriptedPU::StopThreads() {
  ++mStops;
  return mStopResult.load();
}

HRESULT KovScriptedPU::WaitForPUCompletion(uint32_t timeoutMs) {
  ++mWaits;
  Record({"WaitForPUCompletion", u"", static_cast<int>(timeoutMs), 0});
  return mWaitResult.load();
}

HRESULT KovScriptedPU::GetLoad(int32_t* pLoad) {
  ++mLoadReads;
  const HRESULT hr = mLoadResult.load();
  if (FAILED(hr)) return hr;
  *pLoad = mLoad.load();
  return hr;
}

HRESULT KovScriptedPU::GetThreadPool(KovThreadPool** ppPool) {
  *ppPool = nullptr;
  const HRESULT hr = mPoolResult.load();
  if (FAILED(hr)) return hr;
  *ppPool = mPool.get();
  // Without a pool the answer is S_FALSE, which SUCCEEDED accepts, so a caller must check the
  // pointer too. The pool stays owned by this PU.
  return mPool ? S_OK : S_FALSE;
}

HRESULT KovScriptedPU::GetStation(KovJobStation** ppStation) {
  *ppStation = nullptr;
  Record({"GetStation", u"", 0, 0});
  return S_FALSE;
}

HRESULT KovScriptedPU::SetThreads(int32_t count) {
  Record({"SetThreads", u"", count, 0});
  return S_OK;
}

HRESULT KovScriptedPU::SetThreadsForQ(int32_t count, const std::list<std::u16string>& queueNames) {
  // Keeps just the first queue name, with the list's length in b: 4 threads for queues x and y are
  // recorded as name x, a 4, b 2.
  Record({"SetThreadsForQ", queueNames.empty() ? u"" : queueNames.front(), count, static_cast<int>(queueNames.size())});
  return S_OK;
}

HRESULT KovScriptedPU::GetThreadsForQ(int32_t* pCount, const std::list<std::u16string>& queueNames) {
  Record({"GetThreadsForQ", queueNames.empty() ? u"" : queueNames.front(), 0, static_cast<int>(queueNames.size())});
  *pCount = 3;
  return S_OK;
}

HRESULT KovScriptedPU::AddTopLevelQ(const std::u16string& name, ICZunQueue* /*queue*/) {
  Record({"AddTopLevelQ", name, 0, 0});
  return mAddQResult.load();
}

HRESULT KovScriptedPU::UpdateTopLevelQ(const std::u16string& name, ICZunQueue* /*queue*/) {
  Record({"UpdateTopLevelQ", name, 0, 0});
  return mUpdateQResult.load();
}

HRESULT KovScriptedPU::AddThreadToMostLoadedQ(int32_t count) {
  ++mAddThreadCalls;
  // Added up whatever the scripted result is: requests for 2 and 3 leave 5 here and 2 in
  // mAddThreadCalls.
  mThreadsAdded += count;
  return mAddThreadResult.load();
}

HRESULT KovScriptedPU::ReleaseThreadFromLeastLoadedQ(int32_t count) {
  ++mReleaseThreadCalls;
  mThreadsReleased += count;
  return mReleaseThreadResult.load();
}

HRESULT KovScriptedPU::SetMaxUserExecutingJobs(int32_t projectId, uint32_t limit) {
  Record({"SetMaxUserExecutingJobs", u"", projectId, static_cast<int>(limit)});
  return S_OK;
}

HRESULT KovScriptedPU::UpdateConfiguration(KovJobScheme** schemes) {
  // The table is read and deleted before the lock is taken, so the mutex covers just the append; a
  // null table is recorded as a row of -1.
  auto table = TakeTable(schemes);
  {
    std::lock_guard lock(mMutex);
    mTables.push_back(table);
  }
  return mUpdateConfigurationResult.load();
}
