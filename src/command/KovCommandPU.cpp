#include "command/KovCommandPU.h"

#include <vector>

#include "QPU/KovPU.h"
#include "command/KovCommandQTask.h"
#include "frame/KovLog.h"
#include "frame/KovResultCodes.h"

KovCommandPU::KovCommandPU(const char16_t* name, KovThreadMgr& threadMgr, int id, KovTask* maintenanceTask,
                           uint32_t /*displayPeriodicity*/, DependencyManager* /*dependencyManager*/, bool /*flag*/,
                           ICZunProcessingUnit* config, int minThreads, int maxThreads, int threads)
    : mThreadMgr(threadMgr),
      mId(id),
      mpMaintenanceTask(maintenanceTask),
      mpConfig(config),
      mName(name ? name : u""),
      mpLock(QSynch::CreateRWLock(QSynch::LockCategory(28))) {
  if (mpConfig) mpConfig->AddRef();
  try {
    Build(minThreads, maxThreads, threads);
  } catch (...) {
    // No destructor runs for a constructor that throws: the reference on
    // the configuration would stay behind.
    if (mpConfig) mpConfig->Release();
    throw;
  }
}

void KovCommandPU::Build(int minThreads, int maxThreads, int threads) {
  if (minThreads > 0 && maxThreads > 0 && threads > 0) {
    static_cast<void>(Init(minThreads, maxThreads, threads));
    return;
  }
  if (minThreads != 0 || maxThreads != 0 || threads != 0) {
    // A command PU without queue or pool would fail every later call; build
    // it as if no parameters had been given instead.
    KOV_LOG_MESSAGE(ErrorRouter,
                    _T("KovCommandPU::KovCommandPU: Thread parameters %1, %2, %3 of command PU %4 are neither all above 0 nor all 0; refusing them and taking the configured or default ones."),
                    << minThreads << maxThreads << threads << mName);
  }
  int lMin = kDefaultMinThreads;
  int lMax = kDefaultMaxThreads;
  int lThreads = kDefaultThreads;
  if (mpConfig) {
    KovComPtr<ICZunQueue> lpQueue;
    const HRESULT lHr = mpConfig->get_Queue(&lpQueue);
    if (FAILED(lHr) || !lpQueue) {
      KOV_LOG_MESSAGE(ErrorRouter, KOVQ_QSTRUCTURE_ERROR, << mName);
    } else if (FAILED(KovPU::GetThreadParameters(kQueueName, lpQueue.Get(), nullptr, kDefaultMinThreads,
                                                 kDefaultMaxThreads, kDefaultThreads, lMin, lMax, lThreads))) {
      // The values the queue could not give are the defaults; the failure
      // is reported as for a queue that cannot be had at all.
      KOV_LOG_MESSAGE(ErrorRouter, KOVQ_QSTRUCTURE_ERROR, << mName);
    }
  }
  static_cast<void>(Init(lMin, lMax, lThreads));
}

HRESULT KovCommandPU::Init(int minThreads, int maxThreads, int threads) {
  CommandQueue* lpQueue = nullptr;
  static_cast<void>(BuildQ(kQueueName, &lpQueue));
  mpQueue.reset(lpQueue);
  KovSubThreadPool* lpPool = nullptr;
  static_cast<void>(BuildThreadsPool(minThreads, maxThreads, threads, kPoolName, 0, &lpPool));
  mpThreadPool.reset(lpPool);
  static_cast<void>(AssignTasksToThreadPool(mpQueue.get(), kPoolName, mpQueue.get(), mpThreadPool.get()));
  return S_OK;
}

HRESULT KovCommandPU::BuildQ(const char16_t* name, CommandQueue** ppQueue) {
  *ppQueue = new CommandQueue(name, kQueueMaxSize, -1);
  return S_OK;
}

HRESULT KovCommandPU::BuildThreadsPool(int minThreads, int maxThreads, int threads, const char16_t* name,
                                       int /*unused*/, KovSubThreadPool** ppPool) {
  *ppPool = CreateKovSubThreadPool(name, mThreadMgr, mId, threads, minThreads, maxThreads, nullptr, true, false);
  return S_OK;
}

HRESULT KovCommandPU::AssignTasksToThreadPool(CommandSubQ* queue, const char16_t* /*name*/, CommandSubQ* /*unused*/,
                                              KovSubThreadPool* pool) {
  if (pool == nullptr || !pool->IsBasicThreadPool()) return E_INVALIDARG;
  std::vector<KovTask*> lTasks;
  const int lCount = pool->Size();
  lTasks.reserve(lCount > 0 ? lCount : 0);
  for (int i = 0; i < lCount; ++i) {
    KovTask* lpTask = nullptr;
    const HRESULT lHr = CreateThreadQTask(queue, &lpTask);
    if (FAILED(lHr)) {
      for (KovTask* p : lTasks) delete p;
      return lHr;
    }
    lTasks.push_back(lpTask);
  }
  pool->SetTask(lTasks, static_cast<uint32_t>(-1), true);
  return S_OK;
}

HRESULT KovCommandPU::CreateThreadQTask(CommandSubQ* /*queue*/, KovTask** ppTask) {
  *ppTask = new KovCommandQTask(mId, mpQueue.get(), mpThreadPool.get());
  static_cast<KovCommandQTask*>(*ppTask)->SetCounters(&mCounters);
  return S_OK;
}

HRESULT KovCommandPU::Enter(IKovZunCommand* command) {
  // The id is read while the command is still the caller's: once queued, a
  // worker may run and delete it at any moment.
  const int lCommandId = command ? command->GetId() : -1;
  KOV_LOG_MESSAGE(ProcessingUnitTraceRouter, _T("KovCommandPU::Enter: Entering command:%1 into station:%2 (id: %3)."),
                  << lCommandId << mName << mId);
  int lStatus = KovQ_Success;
  {
    QSynch::SmartReadLock lLock(*mpLock);
    lStatus = mpQueue->Enqueue(command, -1);
  }
  if (lStatus != KovQ_Success) {
    KOV_LOG_MESSAGE(ProcessingUnitTraceRouter, _T("KovCommandPU::Enter: Entering command:%1 into station:%2 failed."),
                    << lCommandId << mName);
    return E_FAIL;
  }
  mCounters.entered.Add();
  return S_OK;
}

HRESULT KovCommandPU::Kill(IKovZunCommand* command) {
  if (command == nullptr) return E_INVALIDARG;
  int lCommandId = -1;
  CommandQueue::WithdrawResult lResult = CommandQueue::WithdrawResult::Absent;
  {
    QSynch::SmartReadLock lLock(*mpLock);
    lResult = mpQueue->WithdrawWaiting(command, &lCommandId);
  }
  switch (lResult) {
    case CommandQueue::WithdrawResult::Absent:
      return E_INVALIDARG;
    case CommandQueue::WithdrawResult::Withdrawn:
      KOV_LOG_MESSAGE(ProcessingUnitTraceRouter,
                      _T("KovCommandPU::Kill: PU:%1:Dequeue succeeded for job:%2, releasing and setting to not running."),
                      << mName << lCommandId);
      mCounters.killed.Add();
      return S_OK;
    case CommandQueue::WithdrawResult::Taken:
      KOV_LOG_MESSAGE(ProcessingUnitTraceRouter,
                      _T("KovCommandPU::Kill: PU:%1:Dequeue failed (may be job moved out of the PU already) for job:%2."),
                      << mName << lCommandId);
      return S_OK;
  }
  return E_INVALIDARG;
}

HRESULT KovCommandPU::StartThreads() {
  KOV_LOG_STRING(ProcessingUnitTraceRouter, _T("KovCommandPU::Freeze: Starting threads."));
  return mpThreadPool->Start() ? S_OK : E_KOV_START_THREADS_FAILED;
}

HRESULT KovCommandPU::StopThreads() {
  KOV_LOG_STRING(ProcessingUnitTraceRouter, _TEXT("KovCommandPU::StopThreads: Stopping all threads."));
  const bool lReleased = mpThreadPool->ReleaseAll();
  WakeWorkers();
  return lReleased ? S_OK : E_KOV_STOP_THREADS_FAILED;
}

HRESULT KovCommandPU::WaitForPUCompletion(uint32_t timeoutMs) {
  KOV_LOG_STRING(ProcessingUnitTraceRouter, _T("KovCommandPU::WaitForPUCompletion: Waiting for threads to complete first."));
  if (!mpThreadPool->WaitForThreadsCompletion(timeoutMs)) return E_KOV_WAIT_FOR_THREADS_FAILED;
  KOV_LOG_STRING(ProcessingUnitTraceRouter, _T("KovPU::WaitForPUCompletion: Waiting for any released threads to complete."));
  if (!mpThreadPool->WaitForReleasedCompletion(timeoutMs)) return E_KOV_WAIT_FOR_THREADS_FAILED;
  return S_OK;
}

HRESULT KovCommandPU::AddThread() {
  KovTask* lpTask = nullptr;
  const HRESULT lHr = CreateThreadQTask(mpQueue.get(), &lpTask);
  if (FAILED(lHr)) return lHr;
  // The pool takes the task over, also when it refuses it.
  if (!mpThreadPool->AddThread(lpTask, true)) return S_FALSE;
  return lHr;
}

HRESULT KovCommandPU::ReleaseThread() {
  if (!mpThreadPool->ReleaseThread()) return S_FALSE;
  WakeWorkers();
  return S_OK;
}

HRESULT KovCommandPU::GetLoad(int* pLoad) {
  if (pLoad == nullptr) return E_POINTER;
  QSynch::SmartReadLock lLock(*mpLock);
  *pLoad = mpQueue->GetSize();
  return S_OK;
}

HRESULT KovCommandPU::GetId(int* pId) const {
  if (pId == nullptr) return E_POINTER;
  *pId = mId;
  return S_OK;
}

HRESULT KovCommandPU::GetThreadPool(KovThreadPool** ppPool) {
  if (ppPool == nullptr) return E_POINTER;
  *ppPool = mpThreadPool.get();
  return S_OK;
}

void KovCommandPU::WakeWorkers() {
  // Every worker asleep on the queue looks at its own cancel flag: the
  // cancelled ones end, the others sleep on. (Each worker's task does this
  // too when it is cancelled.) Wake-up counts would not do: a count meant
  // for a cancelled worker may be taken by another, and one left over makes
  // a later wait return early.
  mpQueue->InterruptWaiters();
}

bool KovCommandPU::DiscardOrphanedCommand() {
  IKovZunCommand* lpCommand = nullptr;
  if (mpQueue->GetNextTaken(&lpCommand) != KovQ_Success) return false;
  const int lCommandId = lpCommand->GetId();
  KOV_LOG_MESSAGE(ErrorRouter,
                  _T("KovCommandPU::~KovCommandPU: Command %1 is still marked as taken in command Q %2 but no worker is left; removing and deleting it."),
                  << lCommandId << mpQueue->GetName());
  if (mpQueue->Dequeue(lpCommand, -1) != KovQ_Success) return false;
  delete lpCommand;
  return true;
}

KovCommandPU::~KovCommandPU() {
  KOV_LOG_STRING(ProcessingUnitTraceRouter, _T("KovCommandPU::~KovCommandPU: Destroying threadpool."));
  // Cancel and wake the workers first, so that the pool's own release does
  // not wait for each worker's current wait for a command to run out.
  static_cast<void>(mpThreadPool->ReleaseAll());
  WakeWorkers();
  mpThreadPool.reset();

  // No worker is left: hand out what waits and delete it. An entry still
  // marked as taken has lost its worker and would never be handed out again.
  while (mpQueue->GetSize() > 0) {
    if (mpQueue->GetWaitingCount() == 0) {
      if (!DiscardOrphanedCommand()) break;  // cannot happen; never loop forever
      continue;
    }
    IKovZunCommand* lpCommand = nullptr;
    if (mpQueue->GetNext(&lpCommand, kDrainWaitMs) != KovQ_Success) {
      KOV_LOG_MESSAGE(JobServicingTraceRouter, _T("KovQTask::GetNextJob: Timed out for next command in basic Q %1."),
                      << mpQueue->GetName());
      continue;
    }
    KOV_LOG_MESSAGE(JobServicingTraceRouter,
                    _T("KovCommandPU::~KovCommandPU: Got next command %1 (tp release) in command Q %2."),
                    << lpCommand->GetId() << mpQueue->GetName());
    if (mpQueue->Dequeue(lpCommand, -1) != KovQ_Success) break;  // cannot happen; never loop forever
    delete lpCommand;
  }
  mpQueue.reset();
  mpMaintenanceTask.reset();
  if (mpConfig) mpConfig->Release();
}
