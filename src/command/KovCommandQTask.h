#pragma once
// KovCommandQTask: the worker of a command PU. The command PU gives one to
// every thread of its pool; the thread runs its Run, which loops for the life
// of the thread: it waits (up to ten seconds at a time) for the oldest waiting
// command of the command PU's queue, runs it, removes it from the queue and
// deletes it, keeping the thread's information (KovCmdPUThreadInfo) up to
// date with the command being run. It ends when the task is cancelled,
// putting back a command it took but did not start.
//
// While Run runs, its thread is in COM's multithreaded apartment.
// Exceptions that a command throws are caught around Execute and turned into
// a result code, a log line and, for structured exceptions (a thrown unsigned
// int) and unknown exceptions, an application event.
//
// Ownership: the queue and the pool belong to the command PU and outlive the
// task. The task owns its thread information for its whole life; Run resets
// it (idle, timing started) when it starts, hands the thread a pointer to it
// and withdraws that pointer before it returns. Since the object lives until
// the task is destroyed, a reader that fetched the pointer while Run ran
// never reads freed memory.
//
// Thread safety: Run belongs to the pool thread that runs it. Clone, Start,
// IsStarted and the accessors may be called from any thread. The queue's own
// lock and semaphore are the only synchronisation among the workers.

#include <memory>

#include "QSynch/Event.h"
#include "QThread/KovBasicThreadPool.h"
#include "QThread/KovTask.h"
#include "command/IKovZunCommand.h"
#include "command/KovBasicQ.h"
#include "command/KovCmdPUThreadInfo.h"
#include "command/KovZunCommandInfo.h"
#include "frame/KovExport.h"
#include "metrics/KovCommandPUCounters.h"

class KOV_API KovCommandQTask : public KovTask {
 public:
  using CommandQueue = KovBasicQ<IKovZunCommand, KovZunCommandInfo>;
  using CommandSubQ = KovSubQ<IKovZunCommand, KovZunCommandInfo>;

  static constexpr int kGetNextWaitMs = 10000;
  static constexpr int kNullCommandPauseMs = 5000;
  // Server setting 23 from which command workers check their idle time, and
  // setting 24, the idle limit in minutes.
  static constexpr int kThreadBalanceLevelSetting = 23;
  static constexpr int kThreadWaitLimitMinutesSetting = 24;
  static constexpr int kIdleCheckLevel = 200;

  // The id is not kept.
  KovCommandQTask(int id, CommandQueue* queue, KovBasicThreadPool* pool);
  // Copies share the queue, the pool and the start gate; each has its own
  // thread information, made when its Run starts.
  KovCommandQTask(const KovCommandQTask& other);
  KovCommandQTask& operator=(const KovCommandQTask& other);
  ~KovCommandQTask() override;

  // Virtual operations, in slot order.
  HRESULT Run() override;
  // A new task over the same queue and pool; the caller owns it.
  HRESULT Clone(KovTask** ppTask) override;
  // After the cancel flag is set: interrupts the queue's sleeping takers, so
  // that this task's worker, if it waits for a command, ends at once. Takes
  // only the queue's sleeping lock (not the pool's or the thread's).
  void CancelLog() override;

  // Stores the queue; the id is not kept. Always 0.
  HRESULT Init(int id, CommandQueue* queue);
  // The start gate: an optional shared event. Start signals it; IsStarted
  // reports whether it is signalled. Without a gate (as the command PU makes
  // its tasks) Start does nothing and the task counts as started.
  void SetStartGate(std::shared_ptr<QSynch::Event> gate) { mStartGate = std::move(gate); }
  HRESULT Start();
  HRESULT IsStarted(bool* pStarted);
  // Waits up to ten seconds for the next command of the task's queue. The
  // result says whether the call could be made; `*pStatus` whether a command
  // came (KovQ_Success) or not (KovQ_Empty).
  HRESULT GetNextCommand(IKovZunCommand** ppCommand, KovQReturnStatus* pStatus);

  // The information of the current (or last) Run; valid as long as the task.
  KovCmdPUThreadInfo& GetThreadInfo() { return mThreadInfo; }
  // The command PU's counts that this worker (and its copies) raise; null:
  // none. Set before the task runs.
  void SetCounters(KovCommandPUCounters* counters) { mpCounters = counters; }

 private:
  HRESULT GetNextCommand(IKovZunCommand** ppCommand, KovQReturnStatus* pStatus, CommandSubQ* queue);
  // Runs one command's Execute inside the exception handlers.
  HRESULT ExecuteGuarded(IKovZunCommand* command, int requestId, int requestType);
  // The idle check of one pass (settings 23 and 24), read anew each time.
  // True when it asked the pool to let the thread go.
  bool CheckIdleTime(KovThread* thread);
  // Puts a taken command back for another worker and drops this worker's
  // reference on it, in one step under the queue's lock (the entry keeps its
  // own). The command may be run and deleted by another worker as soon as
  // this returns: the caller does not touch it again.
  void PutBackCommand(IKovZunCommand* command);
  // Run ends on a failing cancellation check (or without a queue to serve):
  // the line that says so.
  void LogEndedOnFailure(HRESULT hr);

  // Set at construction (or assignment); not owned.
  CommandQueue* mpQueue = nullptr;
  std::shared_ptr<QSynch::Event> mStartGate;
  KovBasicThreadPool* mpThreadPool = nullptr;
  // Written by Run on its own thread, read by any (it has its own lock).
  KovCmdPUThreadInfo mThreadInfo;
  // Set before the task runs (copies share it); the command PU's, not owned.
  KovCommandPUCounters* mpCounters = nullptr;
};
