#include "QPU/KovPU.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <new>
#include <set>

#include "KovPUWorkerTask.h"
#include "KovStepClock.h"
#include "QBase/CallCountdown.h"
#include "QBase/Message.h"
#include "QPU/KovHierarchicalQ.h"
#include "QPU/KovPUStepStats.h"
#include "QSynch/Mutex.h"

namespace {

std::atomic<KovPUTaskFaultHandler> gFaultHandler{nullptr};

// The failure a task that threw is taken to have returned. Called inside a
// catch block.
HRESULT TaskFault(const char16_t* operation) {
  const KovPUTaskFaultHandler handler = gFaultHandler.load();
  if (!handler) return E_FAIL;
  try {
    return handler(operation);
  } catch (...) {
    return E_FAIL;
  }
}

// Attaches the job to the worker's copy of `prototype` in `copy` (made on
// first use and kept for the worker's next jobs), runs it and detaches it.
// An exception of the copy (or of the prototype's Clone) becomes a failure,
// so that a worker thread survives whatever a job task does; a copy that
// threw is dropped, and the worker's next job gets a fresh one.
HRESULT RunCopy(KovJobTask& prototype, std::unique_ptr<KovJobTask>& copy, KovJob* job, const char16_t* operation) {
  try {
    if (!copy) {
      KovJobTask* made = nullptr;
      const HRESULT hr = prototype.CloneJobTask(&made);
      if (FAILED(hr)) return hr;
      if (!made) return E_FAIL;
      copy.reset(made);
    }
    copy->SetOutcome(0);  // as on a fresh copy
    copy->SetJob(job);
    const HRESULT hr = copy->Run();
    copy->SetJob(nullptr);
    return hr;
  } catch (...) {
    const HRESULT hr = TaskFault(operation);
    copy.reset();
    return hr;
  }
}

std::atomic<KovPUFactory> gFactory{nullptr};
QBase::CallCountdown gFailCreation;

}  // namespace

// The PU's state. Set at construction and never changed: the name, id,
// names, task prototypes and ids, the PU task, the pool. The station has its
// own lock; mConfigMutex guards the scheme table. Declared so that the pool
// goes first on destruction (the destructor also stops and drops it
// explicitly), before anything its workers use.
struct KovPU::Impl {
  Impl(const std::u16string& name, KovThreadMgr& threadMgr, int id, const std::list<std::u16string>& names,
       KovJobStation::ThreadLimits limits)
      : mName(name),
        mThreadMgr(threadMgr),
        mId(id),
        mNames(names),
        mStation(names.empty() ? name : names.back(), limits) {
    KovStepClock::Calibrate();  // before any worker times a step
  }

  ~Impl() {
    mStation.Stop();
    if (mpPool) {
      mpPool->ReleaseAll();
      mpPool.reset();  // waits for the workers and gives their threads back
    }
  }

  // The index of the task serving `stepId`, or -1.
  int FindTask(int32_t stepId) const {
    for (size_t i = 0; i < mTaskIds.size(); ++i) {
      if (mTaskIds[i] == stepId) return static_cast<int>(i);
    }
    return -1;
  }

  // One job on a worker thread, with the worker's task copies (step tasks at
  // their index, the PU task after them): its step, then the PU task, then
  // the PU's reference goes.
  void ProcessJob(KovJobInfo& info, KovPUTaskCopies& copies) {
    KovJob* job = info.mpJob;
    int32_t step = 0;
    if (SUCCEEDED(job->GetCurrentStepIdToRun(&step, nullptr)) && step != 0) {
      // A step this PU does not serve (the job moved on while it waited) is
      // not run here; the PU task hands the job back to be routed again.
      const int index = FindTask(step);
      if (index >= 0) {
        const auto i = static_cast<size_t>(index);
        // With recording off the clock is not read either, so that a
        // measurement with it off shows the whole cost of the step timing.
        const bool timed = KovPUStepStats::IsRecording();
        const uint64_t stepStart = timed ? KovStepClock::Now() : 0;
        const HRESULT hr = RunCopy(*mTasks[i], copies.Slot(i), job, u"RunJobTask");
        if (timed) copies.RecordStep(mStepStats, KovStepClock::MicrosBetween(stepStart, KovStepClock::Now()));
        (void)job->CompleteStep(step, hr);
      }
    }
    mStation.StepDone(info);
    (void)RunCopy(*mpPUTask, copies.Slot(mTasks.size()), job, u"RunPUTask");
    mStation.WorkDone(info);
    job->Release();
  }

  // Makes the workers the station wants now; E_FAIL when the thread manager
  // could not lend every thread.
  HRESULT MakeWorkers() {
    int refused = 0;
    for (auto& ticket : mStation.PlanWorkers()) {
      auto* task = new KovPUWorkerTask(mStation, ticket,
                                       [this](KovJobInfo& info, KovPUTaskCopies& copies) { ProcessJob(info, copies); });
      if (!mpPool->AddThread(task, true)) {  // the pool deleted the task
        mStation.WorkerNotMade(ticket);
        ++refused;
      }
    }
    return refused == 0 ? S_OK : E_FAIL;
  }

  std::u16string ResolveQueue(const std::list<std::u16string>& queueNames) const {
    return queueNames.empty() ? mStation.GetDefaultQueueName() : queueNames.back();
  }

  // With mConfigMutex held: the station's schemes from the current table.
  void ApplySchemesNoLock() KOV_REQUIRES(mConfigMutex) {
    const KovJobScheme* scheme = nullptr;
    for (const auto& slot : mSchemes) {
      if (slot) {
        scheme = slot.get();
        break;
      }
    }
    mStation.SetSchemes(scheme, mpWareHouse ? mpWareHouse->GetScheme() : nullptr);
  }

  const std::u16string mName;
  KovThreadMgr& mThreadMgr;
  const int mId;
  const std::list<std::u16string> mNames;
  std::unique_ptr<KovJobTask> mpPUTask;
  std::unique_ptr<KovJobTask> mpCheckGovernersTask;
  std::unique_ptr<KovTask> mpMaintenanceTask;
  std::vector<int32_t> mTaskIds;
  std::vector<std::unique_ptr<KovJobTask>> mTasks;
  uint32_t mDisplayPeriodicity = 0;
  DependencyManager* mpDependencyManager = nullptr;
  bool mFlag = false;
  KovComPtr<ICZunProcessingUnit> mConfig;
  int mThreadWaitLimit = 0;

  QSynch::Mutex mConfigMutex;
  std::array<std::unique_ptr<KovJobScheme>, kKovSchemeSlots> mSchemes KOV_GUARDED_BY(mConfigMutex);
  std::unique_ptr<KovJobSchemeWareHouse> mpWareHouse KOV_GUARDED_BY(mConfigMutex);

  KovJobStation mStation;
  KovPUStepStats mStepStats;  // workers record without a lock; goes after the pool
  std::unique_ptr<KovBasicThreadPool> mpPool;
};

namespace {

// Checks what the constructor is given before it takes anything over, so
// that a refused configuration leaves every argument with the caller.
void ValidateArguments(KovJobTask* puTask, int taskCount, const int* taskIds, KovJobTask* const* tasks) {
  if (!puTask) throw QBase::Message(u"KovPU: no PU task given");
  if (taskCount < 0) throw QBase::Message(u"KovPU: negative task count");
  if (taskCount > 0 && (!taskIds || !tasks)) throw QBase::Message(u"KovPU: task arrays missing");
  std::set<int> ids;
  for (int i = 0; i < taskCount; ++i) {
    if (!tasks[i]) throw QBase::Message(u"KovPU: null task copy");
    if (!ids.insert(taskIds[i]).second) throw QBase::Message(u"KovPU: a task id is given twice");
  }
}

KovJobStation::ThreadLimits LimitsOf(const std::u16string& name, ICZunQueue* queue,
                                     const std::list<std::u16string>* names) {
  KovJobStation::ThreadLimits limits;
  (void)KovPU::GetThreadParameters(name, queue, names, KovPU::kDefaultMinThreads, KovPU::kDefaultMaxThreads,
                                   KovPU::kDefaultThreads, limits.minThreads, limits.maxThreads, limits.threads);
  return limits;
}

KovJobStation::ThreadLimits LimitsOfUnit(const std::u16string& name, ICZunProcessingUnit* config,
                                         const std::list<std::u16string>& names) {
  KovComPtr<ICZunQueue> queue;
  if (config && FAILED(config->get_Queue(&queue))) queue.Reset();
  return LimitsOf(name, queue.Get(), &names);
}

}  // namespace

KovPU::KovPU(const std::u16string& name, KovThreadMgr& threadMgr, KovJobTask* puTask, KovJobTask* checkGovernersTask,
             int id, const std::list<std::u16string>& names, KovTask* maintenanceTask, int taskCount, int* taskIds,
             KovJobTask** tasks, uint32_t displayPeriodicity, DependencyManager* dependencyManager,
             KovJobScheme** schemes, bool flag, ICZunProcessingUnit* config, KovJobSchemeWareHouse* wareHouse,
             int threadWaitLimit) {
  ValidateArguments(puTask, taskCount, taskIds, tasks);
  auto impl = std::make_unique<Impl>(name, threadMgr, id, names, LimitsOfUnit(name, config, names));
  impl->mpPool = std::make_unique<KovBasicThreadPool>(name, threadMgr, id, 0, 0, kMaxThreadsPerPU, nullptr, true,
                                                      false);
  // From here on nothing throws but allocation; everything is taken over.
  impl->mpPUTask.reset(puTask);
  impl->mpCheckGovernersTask.reset(checkGovernersTask);
  impl->mpMaintenanceTask.reset(maintenanceTask);
  for (int i = 0; i < taskCount; ++i) {
    impl->mTaskIds.push_back(taskIds[i]);
    impl->mTasks.emplace_back(tasks[i]);
  }
  delete[] taskIds;
  delete[] tasks;
  impl->mDisplayPeriodicity = displayPeriodicity;
  impl->mpDependencyManager = dependencyManager;
  if (schemes) {
    for (int i = 0; i < kKovSchemeSlots; ++i) impl->mSchemes[static_cast<size_t>(i)].reset(schemes[i]);
    delete[] schemes;
  }
  impl->mFlag = flag;
  impl->mConfig = KovComPtr<ICZunProcessingUnit>(config);
  impl->mpWareHouse.reset(wareHouse);
  impl->mThreadWaitLimit = threadWaitLimit;
  {
    QSynch::MutexLock lock(impl->mConfigMutex);
    impl->ApplySchemesNoLock();
  }
  mpImpl = std::move(impl);
}

KovPU::KovPU() = default;
KovPU::~KovPU() = default;

HRESULT KovPU::Enter(KovJob* job) {
  if (!mpImpl) return E_NOTIMPL;
  return EnterQ(job, mpImpl->mStation.GetDefaultQueueName());
}

HRESULT KovPU::EnterQ(KovJob* job, const std::u16string& queueName) {
  if (!mpImpl) return E_NOTIMPL;
  if (!job) return E_POINTER;
  job->AddRef();
  const HRESULT hr = mpImpl->mStation.Enter(job, queueName);
  if (FAILED(hr)) job->Release();
  return hr;
}

HRESULT KovPU::StartThreads() {
  if (!mpImpl) return E_NOTIMPL;
  if (!mpImpl->mStation.Start()) return S_FALSE;
  return mpImpl->MakeWorkers();
}

HRESULT KovPU::StopThreads() {
  if (!mpImpl) return E_NOTIMPL;
  mpImpl->mStation.Stop();
  mpImpl->mpPool->ReleaseAll();
  return S_OK;
}

HRESULT KovPU::WaitForPUCompletion(uint32_t timeoutMs) {
  if (!mpImpl) return E_NOTIMPL;
  const bool own = mpImpl->mpPool->WaitForThreadsCompletion(timeoutMs);
  const bool released = mpImpl->mpPool->WaitForReleasedCompletion(timeoutMs);
  return own && released ? S_OK : kKovPUWaitTimedOut;
}

HRESULT KovPU::GetLoad(int32_t* pLoad) {
  if (!pLoad) return E_POINTER;
  if (!mpImpl) return E_NOTIMPL;
  *pLoad = mpImpl->mStation.GetLoad();
  return S_OK;
}

HRESULT KovPU::GetStepStats(KovPUStepStats::Snapshot* pStats) {
  if (!pStats) return E_POINTER;
  if (!mpImpl) return E_NOTIMPL;
  *pStats = mpImpl->mStepStats.Read();
  return S_OK;
}

HRESULT KovPU::GetThreadLimits(int32_t* pMin, int32_t* pMax) {
  if (!pMin || !pMax) return E_POINTER;
  if (!mpImpl) return E_NOTIMPL;
  const KovJobStation::ThreadLimits limits = mpImpl->mStation.GetTotalThreadLimits();
  *pMin = limits.minThreads;
  *pMax = limits.maxThreads;
  return S_OK;
}

HRESULT KovPU::GetThreadPool(KovThreadPool** ppPool) {
  if (!ppPool) return E_POINTER;
  *ppPool = mpImpl ? mpImpl->mpPool.get() : nullptr;
  return mpImpl ? S_OK : E_NOTIMPL;
}

HRESULT KovPU::GetStation(KovJobStation** ppStation) {
  if (!ppStation) return E_POINTER;
  *ppStation = mpImpl ? &mpImpl->mStation : nullptr;
  return mpImpl ? S_OK : E_NOTIMPL;
}

HRESULT KovPU::SetThreads(int32_t count) {
  return SetThreadsForQ(count, {});
}

HRESULT KovPU::SetThreadsForQ(int32_t count, const std::list<std::u16string>& queueNames) {
  if (!mpImpl) return E_NOTIMPL;
  if (count < 0) return E_INVALIDARG;
  if (!mpImpl->mStation.SetThreadTarget(mpImpl->ResolveQueue(queueNames), count)) return E_INVALIDARG;
  return mpImpl->MakeWorkers();
}

HRESULT KovPU::GetThreadsForQ(int32_t* pCount, const std::list<std::u16string>& queueNames) {
  if (!pCount) return E_POINTER;
  *pCount = -1;
  if (!mpImpl) return E_NOTIMPL;
  int threads = 0;
  if (!mpImpl->mStation.GetThreadTarget(mpImpl->ResolveQueue(queueNames), &threads)) return E_INVALIDARG;
  *pCount = threads;
  return S_OK;
}

HRESULT KovPU::AddTopLevelQ(const std::u16string& name, ICZunQueue* queue) {
  if (!mpImpl) return E_NOTIMPL;
  if (name.empty()) return E_INVALIDARG;
  const auto limits = LimitsOf(name, queue, nullptr);
  if (!mpImpl->mStation.AddQueue(name, limits, true)) {
    (void)mpImpl->mStation.UpdateQueue(name, limits);
    (void)mpImpl->MakeWorkers();
    return S_FALSE;
  }
  return mpImpl->MakeWorkers();
}

HRESULT KovPU::UpdateTopLevelQ(const std::u16string& name, ICZunQueue* queue) {
  if (!mpImpl) return E_NOTIMPL;
  if (!mpImpl->mStation.UpdateQueue(name, LimitsOf(name, queue, nullptr))) return S_FALSE;
  return mpImpl->MakeWorkers();
}

HRESULT KovPU::AddThreadToMostLoadedQ(int32_t count) {
  if (!mpImpl) return E_NOTIMPL;
  if (count < 0) return E_INVALIDARG;
  int added = 0;
  mpImpl->mStation.GrowMostLoaded(count, &added);
  if (added == 0) return S_FALSE;
  return mpImpl->MakeWorkers();
}

HRESULT KovPU::ReleaseThreadFromLeastLoadedQ(int32_t count) {
  if (!mpImpl) return E_NOTIMPL;
  if (count < 0) return E_INVALIDARG;
  int removed = 0;
  mpImpl->mStation.ShrinkLeastLoaded(count, &removed);
  return removed == 0 ? S_FALSE : S_OK;
}

HRESULT KovPU::SetMaxUserExecutingJobs(int32_t projectId, uint32_t limit) {
  if (!mpImpl) return E_NOTIMPL;
  mpImpl->mStation.SetMaxUserExecutingJobs(projectId, limit);
  return S_OK;
}

HRESULT KovPU::UpdateConfiguration(KovJobScheme** schemes) {
  if (!schemes) return E_POINTER;
  if (!mpImpl) return E_NOTIMPL;
  std::array<std::unique_ptr<KovJobScheme>, kKovSchemeSlots> table;
  for (int i = 0; i < kKovSchemeSlots; ++i) table[static_cast<size_t>(i)].reset(schemes[i]);
  delete[] schemes;
  {
    QSynch::MutexLock lock(mpImpl->mConfigMutex);
    table.swap(mpImpl->mSchemes);
    mpImpl->ApplySchemesNoLock();  // the station lets go of the old table here
  }
  return S_OK;  // the old table goes with `table`
}

const std::u16string& KovPU::GetName() const {
  static const std::u16string sNone;
  return mpImpl ? mpImpl->mName : sNone;
}

int KovPU::GetId() const { return mpImpl ? mpImpl->mId : -1; }

int KovPU::GetThreadCount() { return mpImpl ? mpImpl->mpPool->Size() : 0; }

HRESULT KovPU::GetThreadParameters(const std::u16string& /*name*/, ICZunQueue* queue,
                                   const std::list<std::u16string>* /*queueNames*/, int defaultMin, int defaultMax,
                                   int defaultThreads, int& minThreads, int& maxThreads, int& threads) {
  minThreads = defaultMin;
  maxThreads = defaultMax;
  threads = defaultThreads;
  HRESULT result = S_OK;
  if (queue) {
    // Only values the queue gives (S_OK and a value written) replace the
    // defaults; the first failure is returned, the other values are still
    // read.
    auto read = [&](HRESULT (ICZunQueue::*getter)(int32_t*), int& out) {
      int32_t value = -1;  // stays negative when the getter writes nothing
      const HRESULT hr = (queue->*getter)(&value);
      if (hr == S_OK && value >= 0) out = value;
      if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    };
    read(&ICZunQueue::get_MinThreads, minThreads);
    read(&ICZunQueue::get_MaxThreads, maxThreads);
    read(&ICZunQueue::get_Threads, threads);
  }
  // Make the three consistent: min <= threads <= max.
  minThreads = std::max(0, minThreads);
  maxThreads = std::max(minThreads, maxThreads);
  threads = std::clamp(threads, minThreads, maxThreads);
  return result;
}

KovPU* CreateKovPU(const std::u16string& name, KovThreadMgr& threadMgr, KovJobTask* puTask,
                   KovJobTask* checkGovernersTask, int id, const std::list<std::u16string>& names,
                   KovTask* maintenanceTask, int taskCount, int* taskIds, KovJobTask** tasks,
                   uint32_t displayPeriodicity, DependencyManager* dependencyManager, KovJobScheme** schemes,
                   bool flag, ICZunProcessingUnit* config, KovJobSchemeWareHouse* wareHouse, int threadWaitLimit) {
  if (gFailCreation.Fires()) throw std::bad_alloc();
  if (KovPUFactory factory = gFactory.load()) {
    return factory(name, threadMgr, puTask, checkGovernersTask, id, names, maintenanceTask, taskCount, taskIds, tasks,
                   displayPeriodicity, dependencyManager, schemes, flag, config, wareHouse, threadWaitLimit);
  }
  return new KovPU(name, threadMgr, puTask, checkGovernersTask, id, names, maintenanceTask, taskCount, taskIds, tasks,
                   displayPeriodicity, dependencyManager, schemes, flag, config, wareHouse, threadWaitLimit);
}

void SetKovPUFactory(KovPUFactory factory) { gFactory.store(factory); }

void FailKovPUCreationAt(int n, int count) { gFailCreation.Arm(n, count); }

void SetKovPUTaskFaultHandler(KovPUTaskFaultHandler handler) { gFaultHandler.store(handler); }
