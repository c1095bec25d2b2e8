#pragma once
// KovPU: a processing unit of the PU library. It owns a station of named
// top-level queues of jobs (KovJobStation, see KovHierarchicalQ.h) and worker
// threads drawn from the thread manager through its own KovBasicThreadPool.
//
// A worker takes a job from the station, runs a copy of the PU's job task for
// the job's current step (KovJob::GetCurrentStepIdToRun; the id arrays of
// the constructor say which task copy serves which step id), moves the job
// on (KovJob::CompleteStep with the step and the task's result), and then
// runs a copy of the PU task (constructor argument 3) with the job attached;
// the host's PU task is what hands the job back to the executor. Each worker
// makes its copies of those prototypes once, when it first needs them, and
// reuses them for its later jobs (outcome reset, job attached for the run
// and detached after it); they go when the worker ends. A job whose
// current step the PU does not serve (or 0) runs no step here and goes
// straight to the PU task. The PU holds one reference on each job from Enter
// until the PU task has run. A task that throws (in its Clone or its Run)
// counts as failed and the worker goes on: the installed task-fault handler
// (SetKovPUTaskFaultHandler) reports the exception and gives the failure
// code, E_FAIL without a handler. A step that failed so records that code on
// the job. The PU task's own result is not used; when it throws, the PU
// reports it and leaves the job as the PU task left it (the PU cannot know
// whether the task had handed the job on).
//
// Queues: the default queue is named by the last of the constructor's names
// (the PU's own name when the list is empty) and takes its thread limits from
// the processing unit's queue configuration (GetThreadParameters, defaults
// kDefaultMinThreads/kDefaultMaxThreads/kDefaultThreads). AddTopLevelQ adds
// further queues (the warehouse queues), ordered by the warehouse scheme when
// one was given. Each queue has a thread target within its limits; its
// workers take only from it. A queue-name list addresses the queue named by
// its last element, the default queue when empty.
//
// Ordering: jobs wait in arrival order unless a priority scheme is set; then
// the lowest-indexed scheme of the table orders them by PriorityOf (highest
// first; ties by arrival). SetMaxUserExecutingJobs limits, per project, how
// many of one user's jobs may be in a step at once; a job over the limit
// waits (the jobs behind it may go first) until one of that user's jobs
// finishes its step.
//
// Thread safety: every operation may be called from any thread; the station
// has its own lock, the scheme table its own (taken before the station's).
// No lock is held while a task runs or while the pool is called.
//
// Lifetime: destroying the PU stops its workers, waits for them (jobs being
// processed finish their step and PU task) and releases the jobs still
// queued. Stopped PUs may be started again.
//
// Kept but not used by the PU itself: the governor-check task (argument 4),
// the maintenance task (7), the display periodicity (11), the dependency
// manager (12), the flag (14) and the thread wait limit (17); they are owned
// (tasks) or recorded for the PU's owner.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "KovInterfaces/HostInterfaces.h"
#include "QJob/KovJob.h"
#include "QJob/KovJobPrioritySchemeObject.h"
#include "QJob/KovJobTask.h"
#include "QPU/KovPUStepStats.h"
#include "QThread/KovBasicThreadPool.h"
#include "QThread/KovThreadMgr.h"

class DependencyManager;  // opaque: passed through, never dereferenced
class KovJobInfo;
template <class T, class I>
class KovHierarchicalQ;   // a PU's station (defined by the PU library)
using KovJobStation = KovHierarchicalQ<KovJob, KovJobInfo>;

class KovPU {
 public:
  static constexpr int kDefaultMinThreads = 2;
  static constexpr int kDefaultMaxThreads = 4;
  static constexpr int kDefaultThreads = 2;
  // The most workers one PU's pool may hold.
  static constexpr int kMaxThreadsPerPU = 4096;

  // Arguments, in order: name; thread manager; PU task (taken over);
  // governor-check task (taken over); id; names ("Startup", "PUList", the
  // PU's name); maintenance task or null (taken over); number of tasks; task
  // ids (new[]-allocated, taken over); task copies (new[]-allocated array,
  // array and copies taken over); display periodicity; dependency manager;
  // table of kKovSchemeSlots scheme copies (new[]-allocated, taken over; null
  // slots allowed); flag; processing-unit configuration (a reference is
  // taken); warehouse scheme or null (taken over); thread wait limit.
  // Throws QBase::Message when the configuration cannot be used (no PU task,
  // a negative task count, missing arrays, a null task copy, a task id given
  // twice); nothing is taken over then, everything stays the caller's.
  KovPU(const std::u16string& name, KovThreadMgr& threadMgr, KovJobTask* puTask, KovJobTask* checkGovernersTask,
        int id, const std::list<std::u16string>& names, KovTask* maintenanceTask, int taskCount, int* taskIds,
        KovJobTask** tasks, uint32_t displayPeriodicity, DependencyManager* dependencyManager,
        KovJobScheme** schemes, bool flag, ICZunProcessingUnit* config, KovJobSchemeWareHouse* wareHouse,
        int threadWaitLimit);
  virtual ~KovPU();
  KovPU(const KovPU&) = delete;
  KovPU& operator=(const KovPU&) = delete;

  // Queues the job (one reference taken) in the default top-level queue.
  // E_POINTER for a null job. Jobs may be entered before StartThreads; they
  // wait until workers run.
  virtual HRESULT Enter(KovJob* job);
  // The same for a named top-level queue; E_INVALIDARG (no reference kept)
  // when the PU has no queue of that name.
  virtual HRESULT EnterQ(KovJob* job, const std::u16string& queueName);
  // Makes every queue's workers. S_FALSE when already started; E_FAIL when
  // the thread manager could not lend every thread (the others run).
  virtual HRESULT StartThreads();
  // Idle workers end at once, busy ones after their job; jobs stay queued.
  virtual HRESULT StopThreads();
  // S_OK when every worker (also those stopped) ended within the limit,
  // kKovPUWaitTimedOut otherwise.
  virtual HRESULT WaitForPUCompletion(uint32_t timeoutMs);
  // Jobs queued plus jobs running.
  virtual HRESULT GetLoad(int32_t* pLoad);
  virtual HRESULT GetThreadPool(KovThreadPool** ppPool);
  // The steps run so far and their times (relaxed counters, no lock).
  virtual HRESULT GetStepStats(KovPUStepStats::Snapshot* pStats);
  // The sums of the queues' minimum and maximum thread counts.
  virtual HRESULT GetThreadLimits(int32_t* pMin, int32_t* pMax);
  virtual HRESULT GetStation(KovJobStation** ppStation);
  // The default queue's thread target; E_INVALIDARG for a negative count.
  virtual HRESULT SetThreads(int32_t count);
  // A queue's thread target (not bounded by its limits); E_INVALIDARG for a
  // negative count or an unknown queue.
  virtual HRESULT SetThreadsForQ(int32_t count, const std::list<std::u16string>& queueNames);
  // The queue's thread target; -1 and E_INVALIDARG for an unknown queue.
  virtual HRESULT GetThreadsForQ(int32_t* pCount, const std::list<std::u16string>& queueNames);
  // Adds a top-level queue with the configuration's thread limits (defaults
  // for a null configuration). E_INVALIDARG for an empty name; S_FALSE when
  // the queue existed (its limits are updated instead).
  virtual HRESULT AddTopLevelQ(const std::u16string& name, ICZunQueue* queue);
  // New thread limits for a queue (its target becomes the configuration's
  // thread count); 1 when the PU has no queue of that name yet.
  virtual HRESULT UpdateTopLevelQ(const std::u16string& name, ICZunQueue* queue);
  // Raises by up to `count` the target of the queue with the most work per
  // thread that is below its maximum; S_FALSE when none may grow.
  virtual HRESULT AddThreadToMostLoadedQ(int32_t count);
  // Lowers by up to `count` the target of the queue with the least work per
  // thread that is above its minimum (its surplus workers end when idle);
  // S_FALSE when none may shrink.
  virtual HRESULT ReleaseThreadFromLeastLoadedQ(int32_t count);
  // At most `limit` running jobs per user of project `projectId` (0: none).
  virtual HRESULT SetMaxUserExecutingJobs(int32_t projectId, uint32_t limit);
  // Takes over a table of kKovSchemeSlots scheme copies (new[]-allocated).
  virtual HRESULT UpdateConfiguration(KovJobScheme** schemes);

  virtual const std::u16string& GetName() const;
  virtual int GetId() const;
  // Total worker threads now (the pool's Size).
  virtual int GetThreadCount();

  // The thread parameters of a queue configuration: the queue's minimum,
  // maximum and starting thread counts, or the defaults when `queue` is null
  // or does not give them (a getter answering other than S_OK, or a negative
  // value, or no value at all). The three are then made consistent (0 <= min <= threads <= max).
  // The first failure of the queue is returned; the outputs are set anyway.
  // The name and the queue-name list do not change the answer: a queue
  // configuration has one level.
  static HRESULT GetThreadParameters(const std::u16string& name, ICZunQueue* queue,
                                     const std::list<std::u16string>* queueNames, int defaultMin, int defaultMax,
                                     int defaultThreads, int& minThreads, int& maxThreads, int& threads);

 protected:
  // For test doubles: every operation a double does not override answers
  // E_NOTIMPL.
  KovPU();

 private:
  struct Impl;
  std::unique_ptr<Impl> mpImpl;
};

// The result of a wait for a PU's workers that ran out of time.
inline constexpr HRESULT kKovPUWaitTimedOut = static_cast<HRESULT>(0x800705B4u);

// Where the system constructs a KovPU it goes through this factory; a test
// may install its own (for instance a PU whose start fails).
using KovPUFactory = KovPU* (*)(const std::u16string& name, KovThreadMgr& threadMgr, KovJobTask* puTask,
                                KovJobTask* checkGovernersTask, int id, const std::list<std::u16string>& names,
                                KovTask* maintenanceTask, int taskCount, int* taskIds, KovJobTask** tasks,
                                uint32_t displayPeriodicity, DependencyManager* dependencyManager,
                                KovJobScheme** schemes, bool flag, ICZunProcessingUnit* config,
                                KovJobSchemeWareHouse* wareHouse, int threadWaitLimit);
// Builds a KovPU with the installed factory (the real constructor by default).
KovPU* CreateKovPU(const std::u16string& name, KovThreadMgr& threadMgr, KovJobTask* puTask,
                   KovJobTask* checkGovernersTask, int id, const std::list<std::u16string>& names,
                   KovTask* maintenanceTask, int taskCount, int* taskIds, KovJobTask** tasks,
                   uint32_t displayPeriodicity, DependencyManager* dependencyManager, KovJobScheme** schemes,
                   bool flag, ICZunProcessingUnit* config, KovJobSchemeWareHouse* wareHouse, int threadWaitLimit);
// Null restores the real constructor.
void SetKovPUFactory(KovPUFactory factory);
// A fault for tests of the factory's callers: the n-th CreateKovPU from now
// (1 = the next; `count` calls from there, negative: every one) throws
// std::bad_alloc before anything is built or taken over, as an allocation
// of the PU that fails would; 0 turns it off.
void FailKovPUCreationAt(int n, int count = 1);

// What a PU worker does with an exception of a task it runs. The handler is
// called on the worker's thread inside its catch block, with the exception
// in flight (it may rethrow it to tell its kind), and answers the failure
// code the task is taken to have returned. `operation` names what threw:
// u"RunJobTask" (a step) or u"RunPUTask". A handler that throws itself is
// taken to have answered E_FAIL. Process-wide; installing it is meant for
// start-up and shut-down, while no PU runs jobs. Null removes it.
using KovPUTaskFaultHandler = HRESULT (*)(const char16_t* operation);
void SetKovPUTaskFaultHandler(KovPUTaskFaultHandler handler);
