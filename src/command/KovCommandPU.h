#pragma once
// KovCommandPU: the processing unit for single commands (IKovZunCommand).
// It owns one command queue ("CommandPU") and one thread pool ("CommandPUQ")
// whose every thread runs a KovCommandQTask worker on that queue. The host
// enters a command with Enter; a worker takes it, runs it and deletes it.
// Kill withdraws a command that still waits. The load of a command PU is
// the number of commands in its queue, waiting and being run.
//
// Lifecycle: constructed (queue and pool built, one worker task per thread,
// threads not started) -> StartThreads -> StopThreads -> WaitForPUCompletion
// -> destroyed. AddThread and ReleaseThread change the number of workers one
// at a time while it runs. Enter and Kill may come at any time after
// construction; before the threads start, commands wait in the queue.
//
// Ownership: the command PU owns its queue, its pool (and through it the
// worker tasks), its maintenance task (never run, deleted with the command
// PU) and one COM reference on its configuration. An entered command belongs
// to the command PU until a worker deletes it or Kill hands it back; the
// destructor deletes the commands still queued.
//
// Thread safety: Enter, Kill, GetLoad and the lifecycle operations may come
// from any thread. mpLock (read/write, category 28) is held for reading around
// the queue calls of Enter, Kill and GetLoad; nothing takes it for writing.
// The queue's own lock serialises the queue; the pool is used without a lock
// of the command PU. The destructor must not race with any other call.

#include <cstdint>
#include <memory>
#include <string>

#include "KovInterfaces/HostInterfaces.h"
#include "QSynch/RWLock.h"
#include "QThread/KovSubThreadPool.h"
#include "QThread/KovTask.h"
#include "QThread/KovThreadMgr.h"
#include "QThread/KovThreadPool.h"
#include "command/IKovZunCommand.h"
#include "command/KovBasicQ.h"
#include "command/KovZunCommandInfo.h"
#include "frame/KovExport.h"
#include "metrics/KovCommandPUCounters.h"

class DependencyManager;
struct KovCommandPUMetrics;

class KOV_API KovCommandPU {
 public:
  using CommandQueue = KovBasicQ<IKovZunCommand, KovZunCommandInfo>;
  using CommandSubQ = KovSubQ<IKovZunCommand, KovZunCommandInfo>;

  static constexpr const char16_t* kQueueName = u"CommandPU";
  static constexpr const char16_t* kPoolName = u"CommandPUQ";
  static constexpr int kQueueMaxSize = 2147483647;
  static constexpr int kDefaultMinThreads = 0;
  static constexpr int kDefaultMaxThreads = 2000;
  static constexpr int kDefaultThreads = 40;
  static constexpr int kDrainWaitMs = 10000;

  // Thread parameters (minimum, maximum, starting threads): all above 0 are
  // used as given; all 0 are read from the configuration's queue (defaults 0,
  // 2000 and 40 when there is none). Any other mix is refused with a line on
  // Kernel / Error and treated as all 0. The display periodicity, the
  // dependency manager and the flag are accepted and not used. The
  // maintenance task is taken over. Never fails.
  KovCommandPU(const char16_t* name, KovThreadMgr& threadMgr, int id, KovTask* maintenanceTask,
               uint32_t displayPeriodicity, DependencyManager* dependencyManager, bool flag,
               ICZunProcessingUnit* config, int minThreads, int maxThreads, int threads);
  // Deletes the pool (its threads end first), deletes every command still
  // queued, then the queue and the maintenance task.
  ~KovCommandPU();
  KovCommandPU(const KovCommandPU&) = delete;
  KovCommandPU& operator=(const KovCommandPU&) = delete;

  // Queues the command. E_FAIL when the queue refuses it (full, or null).
  // A command already queued is not entered twice (still 0).
  [[nodiscard]] HRESULT Enter(IKovZunCommand* command);
  // Withdraws a waiting command and hands it back to the caller (0). A
  // command being run is left to its worker (0, logged). E_INVALIDARG for a
  // command not in the queue (also one already run and deleted: the command
  // is looked up by identity and not touched unless queued) or a null one.
  [[nodiscard]] HRESULT Kill(IKovZunCommand* command);
  [[nodiscard]] HRESULT StartThreads();
  [[nodiscard]] HRESULT StopThreads();
  [[nodiscard]] HRESULT WaitForPUCompletion(uint32_t timeoutMs);
  // S_FALSE when the pool refuses.
  HRESULT AddThread();
  HRESULT ReleaseThread();
  HRESULT GetLoad(int* pLoad);
  std::u16string GetName() const { return mName; }
  HRESULT GetId(int* pId) const;
  // The pool, still owned by the command PU.
  HRESULT GetThreadPool(KovThreadPool** ppPool);
  // The maintenance task, still owned by the command PU (for diagnostics).
  const KovTask* GetMaintenanceTask() const { return mpMaintenanceTask.get(); }
  // Threads, waiting and running commands now, and the event counts.
  HRESULT GetMetrics(KovCommandPUMetrics* pMetrics);

 private:
  // The body of the constructor: the thread parameters chosen, then Init.
  void Build(int minThreads, int maxThreads, int threads);
  HRESULT Init(int minThreads, int maxThreads, int threads);
  HRESULT BuildQ(const char16_t* name, CommandQueue** ppQueue);
  HRESULT BuildThreadsPool(int minThreads, int maxThreads, int threads, const char16_t* name, int unused,
                           KovSubThreadPool** ppPool);
  // Gives every thread of the pool its own worker on `queue`.
  HRESULT AssignTasksToThreadPool(CommandSubQ* queue, const char16_t* name, CommandSubQ* unused,
                                  KovSubThreadPool* pool);
  // A new worker on mpQueue (the argument is ignored: every worker serves
  // the command PU's own queue).
  HRESULT CreateThreadQTask(CommandSubQ* queue, KovTask** ppTask);
  // Lets workers that wait for a command notice a cancellation at once.
  void WakeWorkers();
  // Removes, logs and deletes an entry still marked as taken although no
  // worker is left (the drain of the destructor); false when there is none.
  bool DiscardOrphanedCommand();

  // Atomic counts; declared first so that they outlive the workers.
  KovCommandPUCounters mCounters;
  // Set at construction, owned.
  std::unique_ptr<CommandQueue> mpQueue;
  std::unique_ptr<KovSubThreadPool> mpThreadPool;
  KovThreadMgr& mThreadMgr;
  const int mId;
  std::unique_ptr<KovTask> mpMaintenanceTask;
  ICZunProcessingUnit* mpConfig;  // one COM reference held, or null
  const std::u16string mName;
  const std::unique_ptr<QSynch::RWLock> mpLock;
};
