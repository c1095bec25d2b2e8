#include "command/KovCommandQTask.h"

#include <cstdint>

#include "QBase/AppGlobalEvent.h"
#include "QBase/Message.h"
#include "QCom/Com.h"
#include "QThread/KovThread.h"
#include "frame/KovAppEvents.h"
#include "frame/KovExceptionLog.h"
#include "frame/KovLog.h"
#include "frame/KovResultCodes.h"
#include "pu/PUManager.h"

namespace {

// A server setting as the worker uses it: 0 unless the lookup writes
// another value (a failed lookup leaves 0 in force).
int ReadSetting(int id) {
  int lValue = 0;
  static_cast<void>(PUManager::GetServerDefSetting(id, &lValue));
  return lValue;
}

// A command's id or type as the worker reads it: the host's code may throw,
// and a command whose identity cannot be read is still run (and deleted)
// under -1, the id of "no request", with the exception reported.
int ReadIdentity(IKovZunCommand* command, int (IKovZunCommand::*read)(), const char16_t* operation) {
  try {
    return (command->*read)();
  } catch (...) {
    static_cast<void>(QKovJobExec::ReportCaughtException(u"KovCommandQTask", operation));
    return -1;
  }
}

}  // namespace

KovCommandQTask::KovCommandQTask(int id, CommandQueue* queue, KovBasicThreadPool* pool) : mpThreadPool(pool) {
  static_cast<void>(Init(id, queue));
}

KovCommandQTask::KovCommandQTask(const KovCommandQTask& other)
    : KovTask(other), mpQueue(other.mpQueue), mStartGate(other.mStartGate), mpThreadPool(other.mpThreadPool),
      mpCounters(other.mpCounters) {}

KovCommandQTask& KovCommandQTask::operator=(const KovCommandQTask& other) {
  if (this != &other) {
    KovTask::operator=(other);
    mpQueue = other.mpQueue;
    mStartGate = other.mStartGate;
    mpThreadPool = other.mpThreadPool;
    mpCounters = other.mpCounters;
  }
  return *this;
}

KovCommandQTask::~KovCommandQTask() = default;

HRESULT KovCommandQTask::Init(int /*id*/, CommandQueue* queue) {
  mpQueue = queue;
  return S_OK;
}

HRESULT KovCommandQTask::Clone(KovTask** ppTask) {
  if (ppTask == nullptr) return E_POINTER;
  *ppTask = new KovCommandQTask(*this);
  return S_OK;
}

HRESULT KovCommandQTask::Start() {
  if (mStartGate) mStartGate->Set();
  return S_OK;
}

HRESULT KovCommandQTask::IsStarted(bool* pStarted) {
  if (pStarted == nullptr) return E_POINTER;
  *pStarted = mStartGate ? mStartGate->IsSet() : true;
  return S_OK;
}

void KovCommandQTask::CancelLog() {
  if (mpQueue != nullptr) mpQueue->InterruptWaiters();
}

HRESULT KovCommandQTask::GetNextCommand(IKovZunCommand** ppCommand, KovQReturnStatus* pStatus) {
  return GetNextCommand(ppCommand, pStatus, mpQueue);
}

HRESULT KovCommandQTask::GetNextCommand(IKovZunCommand** ppCommand, KovQReturnStatus* pStatus,
                                        CommandSubQ* queue) {
  if (pStatus == nullptr || ppCommand == nullptr) return E_POINTER;
  *pStatus = KovQ_Empty;
  if (queue == nullptr) return E_POINTER;
  if (!queue->IsBasicQ()) return E_NOTIMPL;
  auto* lpQueue = static_cast<CommandQueue*>(queue);
  // A cancelled task's wait ends at once (CancelLog interrupts it).
  *pStatus = static_cast<KovQReturnStatus>(lpQueue->GetNext(ppCommand, kGetNextWaitMs, &GetCancelFlag()));
  if (*pStatus == KovQ_Empty) {
    KOV_LOG_MESSAGE(JobServicingTraceRouter, _T("KovQTask::GetNextJob: Timed out for next job in basic Q %1."),
                    << lpQueue->GetName());
  } else {
    KOV_LOG_MESSAGE(JobServicingTraceRouter, _T("KovQTask::GetNextJob: Got next job %1 in basic Q %2."),
                    << (*ppCommand ? ReadIdentity(*ppCommand, &IKovZunCommand::GetId, u"GetNextCommand") : -1)
                    << lpQueue->GetName());
  }
  return S_OK;
}

HRESULT KovCommandQTask::ExecuteGuarded(IKovZunCommand* command, int requestId, int requestType) {
  try {
    const HRESULT lHr = command->Execute();
    if (mpCounters && FAILED(lHr)) mpCounters->failed.Add();
    return lHr;
  } catch (const QBase::Message& e) {
    if (mpCounters) mpCounters->threw.Add();
    KOV_LOG_MESSAGE(UserTraceRouter,
                    _T("KovCommandQTask::Run: QBase::BaseException %1 in QTask while task execution of command %2 with type %3"),
                    << e.GetMessage() << KovFormat::Dec << requestId << requestType);
    return E_KOV_BASE_EXCEPTION;
  } catch (const unsigned int& code) {
    // A structured exception, translated into its code outside the system.
    if (mpCounters) mpCounters->threw.Add();
    KOV_LOG_MESSAGE(ErrorRouter,
                    _T("KovCommandQTask::Run: Structured exception in QTask while task execution of command %1, with SE code = %2 and with type %3"),
                    << requestId << static_cast<uint32_t>(code) << requestType);
    QBase::AppGlobalEventReporter::Report(KovServerAppEvent::AppServerSEException(code));
    return E_KOV_TASK_EXCEPTION;
  } catch (...) {
    if (mpCounters) mpCounters->threw.Add();
    KOV_LOG_MESSAGE(ErrorRouter,
                    _T("KovCommandQTask::Run: Unknown exception in QTask while task execution of command %1 with type %2"),
                    << requestId << requestType);
    QBase::AppGlobalEventReporter::Report(KovAppEvent::AppUnknownException());
    return E_KOV_TASK_EXCEPTION;
  }
}

bool KovCommandQTask::CheckIdleTime(KovThread* thread) {
  if (ReadSetting(kThreadBalanceLevelSetting) < kIdleCheckLevel) return false;
  QDataType::TimeSpan lWait;
  mThreadInfo.GetWaitTime(lWait);
  const int lLimitMinutes = ReadSetting(kThreadWaitLimitMinutesSetting);
  if (lWait.GetTotalMilliseconds() <= static_cast<int64_t>(lLimitMinutes) * 60000) return false;
  KOV_LOG_MESSAGE(ProcessingUnitTraceRouter,
                  _T("KovCommandQTask::Run: WaitTime too long (more than %1 minutes), finishing CommandQtask."),
                  << lLimitMinutes);
  if (mpThreadPool == nullptr) return false;
  static_cast<void>(mpThreadPool->ReleaseThread(thread));
  return true;
}

void KovCommandQTask::PutBackCommand(IKovZunCommand* command) {
  // Dropping this worker's reference keeps the count balanced for the worker
  // that takes the command next. It must go before the command waits again:
  // from then on another worker may take, run and delete it at any moment.
  // The queue drops it under its lock, while the entry is still taken and
  // holds its own reference. If the put-back fails the entry is not made
  // waiting and the reference is kept. The command is not touched after.
  static_cast<void>(mpQueue->PutBackAndRelease(command));
}

HRESULT KovCommandQTask::Run() {
  KOV_LOG_STRING(ProcessingUnitTraceRouter, _T("KovCommandQTask::Run: Started Qtask."));
  HRESULT lHr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(lHr)) {
    KOV_LOG_MESSAGE(ProcessingUnitTraceRouter,
                    _T("KovCommandQTask::Run: Failed to CoInitializeEx(0,COINIT_MULTITHREADED), HR=%1."),
                    << KovFormat::WideHex << lHr);
    return lHr;
  }
  KovThread* lpThread = nullptr;
  lHr = GetThread(&lpThread);
  if (lHr != S_OK || lpThread == nullptr) {
    CoUninitialize();
    return lHr != S_OK ? lHr : E_FAIL;
  }
  // A fresh timing period for this run; the object itself is the task's.
  mThreadInfo.SetRequestIdAndType(-1, -1);
  mThreadInfo.RestartTiming();
  lpThread->SetThreadInfoHandle(&mThreadInfo);
  // Whichever way Run ends (an exception of a command's GetId or GetType
  // included), nobody may reach the information through the thread
  // afterwards and the thread leaves the apartment.
  struct RunEnd {
    KovThread* mpThread;
    ~RunEnd() {
      mpThread->SetThreadInfoHandle(nullptr);
      CoUninitialize();
    }
  } lRunEnd{lpThread};

  bool lCanceled = false;
  HRESULT lCancelHr = IsCanceled(&lCanceled);
  if (lCancelHr != S_OK) {
    LogEndedOnFailure(lCancelHr);
    return lCancelHr;
  }

  const uintptr_t lSelf = reinterpret_cast<uintptr_t>(this);
  bool lAnnounced = false;
  while (!lCanceled) {
    if (CheckIdleTime(lpThread)) {
      // The pool cancels the task when it lets the thread go; end at once
      // rather than after one more wait for a command.
      lCancelHr = IsCanceled(&lCanceled);
      if (lCancelHr != S_OK || lCanceled) break;
    }
    if (!lAnnounced) {
      KOV_LOG_MESSAGE(PerfTraceRouter, _T("KovCommandQTask::Run: Queue:%1 Waiting for job."),
                      << KovFormat::WideHex << static_cast<unsigned long>(lSelf));
      lAnnounced = true;
    }

    IKovZunCommand* lpCommand = nullptr;
    KovQReturnStatus lStatus = KovQ_Empty;
    const HRESULT lGetHr = GetNextCommand(&lpCommand, &lStatus);
    if (FAILED(lGetHr)) {
      // No queue to serve: waiting again would spin.
      lCancelHr = lGetHr;
      break;
    }
    if (lStatus == KovQ_Empty) {
      lCancelHr = IsCanceled(&lCanceled);
      if (lCancelHr != S_OK) break;
      continue;
    }
    if (lpCommand == nullptr) {
      KOV_LOG_STRING(ProcessingUnitTraceRouter, _T("Null job encountered."));
      Sleep(kNullCommandPauseMs);
      lCancelHr = IsCanceled(&lCanceled);
      if (lCancelHr != S_OK) break;
      continue;
    }

    const int lRequestId = ReadIdentity(lpCommand, &IKovZunCommand::GetId, u"Run");
    const int lRequestType = ReadIdentity(lpCommand, &IKovZunCommand::GetType, u"Run");
    KOV_LOG_MESSAGE(PerfTraceRouter, _T("KovCommandQTask::Run: Command:%1. Queue:%2 found job to run."),
                    << lRequestId << KovFormat::WideHex << static_cast<unsigned long>(lSelf));
    lAnnounced = false;
    mThreadInfo.SetRequestIdAndType(lRequestId, lRequestType);  // busy from now

    lCancelHr = IsCanceled(&lCanceled);
    if (lCancelHr != S_OK || lCanceled) {
      if (lCancelHr != S_OK) {
        KOV_LOG_MESSAGE(ProcessingUnitTraceRouter,
                        _T("KovCommandQTask::Run: Got command:%1, but found error checking task cancellation, will put back command in q:%2."),
                        << lRequestId << mpQueue->GetName());
      } else {
        KOV_LOG_MESSAGE(ProcessingUnitTraceRouter,
                        _T("KovQTask::Run: Got command:%1, but found that qtask is cancelled, will put back command in q:%2."),
                        << lRequestId << mpQueue->GetName());
      }
      PutBackCommand(lpCommand);
      mThreadInfo.SetRequestIdAndType(-1, -1);
      break;
    }

    const HRESULT lResult = ExecuteGuarded(lpCommand, lRequestId, lRequestType);
    if (mpCounters) mpCounters->executed.Add();
    if (lResult != S_OK) {
      KOV_LOG_MESSAGE(ProcessingUnitTraceRouter,
                      _T("KovCommandQTask::Run: Processing command:%1 returned error %2 in Q: %3."),
                      << lRequestId << KovFormat::WideHex << lResult << mpQueue->GetName());
    } else {
      KOV_LOG_MESSAGE(ProcessingUnitTraceRouter,
                      _T("KovCommandQTask::Run: Task execution for command:%1 completed, dequeueing from Q:%2."),
                      << lRequestId << mpQueue->GetName());
    }
    // Once dequeued, the command is this worker's alone; otherwise it is
    // left alone.
    if (mpQueue->Dequeue(lpCommand, -1) == KovQ_Success) delete lpCommand;
    mThreadInfo.SetRequestIdAndType(-1, -1);  // idle from now

    lCancelHr = IsCanceled(&lCanceled);
    if (lCancelHr != S_OK) break;
  }

  if (lCancelHr != S_OK) LogEndedOnFailure(lCancelHr);
  KOV_LOG_MESSAGE(ProcessingUnitTraceRouter, _T("KovCommandQTask::Run: Finished Qtask in QName %1."),
                  << (mpQueue ? mpQueue->GetName() : std::u16string()));
  return lCancelHr;
}

void KovCommandQTask::LogEndedOnFailure(HRESULT hr) {
  // The pool keeps no record of why a task ended; without this line a
  // command PU that loses its workers would do so unseen.
  KOV_LOG_MESSAGE(ErrorRouter, _T("KovCommandQTask::Run: Worker of Q %1 ends on a failure: HR = %2."),
                  << (mpQueue ? mpQueue->GetName() : std::u16string()) << KovFormat::WideHex << hr);
}
