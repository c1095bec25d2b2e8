#pragma once
// KovPU: a processing unit of the PU library. It owns a station of named
// top-level queues of jobs and worker threads drawn from the thread manager.
//
// A worker takes a job from the station, runs a copy of the PU's job task for
// the job's current step (KovJob::GetCurrentStepIdToRun), moves the job on
// (KovJob::CompleteStep with the task's result), and then runs a copy of the
// PU task (constructor argument 3) with the job attached; the host's PU task
// is what hands the job back to the executor. The PU holds one reference on
// each job from Enter until the PU task has run.
//
// Thread safety: every operation may be called from any thread; the station
// has its own lock, the thread settings theirs. Destroying the PU stops its
// threads and waits for them; jobs still queued are released.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "KovBasicThreadPool.h"
#include "KovHost/HostInterfaces.h"
#include "KovJob.h"
#include "KovJobPrioritySchemeObject.h"
#include "KovJobTask.h"
#include "KovThreadMgr.h"

class DependencyManager;  // opaque: passed through, never dereferenced
class KovJobInfo;
template <class T, class I>
class KovHierarchicalQ;   // a PU's station (defined by the PU library)
using KovJobStation = KovHierarchicalQ<KovJob, KovJobInfo>;

class KovPU {
 public:
  // Arguments, in order: name; thread manager; PU task (taken over);
  // governor-check task (taken over); id; names ("Startup", "PUList", the
  // PU's name); maintenance task or null (taken over); number of tasks; task
  // ids (new[]-allocated, taken over); task copies (new[]-allocated array,
  // array and copies taken over); display periodicity; dependency manager;
  // table of kKovSchemeSlots scheme copies (new[]-allocated, taken over; null
  // slots allowed); flag; processing-unit configuration (a reference is
  // taken); warehouse scheme or null (taken over); thread wait limit.
  // Throws QBase::Message when the configuration cannot be used.
  KovPU(const std::u16string& name, KovThreadMgr& threadMgr, KovJobTask* puTask, KovJobTask* checkGovernersTask,
        int id, const std::list<std::u16string>& names, KovTask* maintenanceTask, int taskCount, int* taskIds,
        KovJobTask** tasks, uint32_t displayPeriodicity, DependencyManager* dependencyManager,
        KovJobScheme** schemes, bool flag, ICZunProcessingUnit* config, KovJobSchemeWareHouse* wareHouse,
        int threadWaitLimit);
  virtual ~KovPU();
  KovPU(const KovPU&) = delete;
  KovPU& operator=(const KovPU&) = delete;

  // Queues the job (one reference taken) in the default top-level queue.
  virtual HRESULT Enter(KovJob* job);
  virtual HRESULT StartThreads();
  virtual HRESULT StopThreads();
  virtual HRESULT WaitForPUCompletion(uint32_t timeoutMs);
  // Jobs queued plus jobs running.
  virtual HRESULT GetLoad(int32_t* pLoad);
  virtual HRESULT GetThreadPool(KovThreadPool** ppPool);
  virtual HRESULT GetStation(KovJobStation** ppStation);
  virtual HRESULT SetThreads(int32_t count);
  virtual HRESULT SetThreadsForQ(int32_t count, const std::list<std::u16string>& queueNames);
  virtual HRESULT GetThreadsForQ(int32_t* pCount, const std::list<std::u16string>& queueNames);
  virtual HRESULT AddTopLevelQ(const std::u16string& name, ICZunQueue* queue);
  // 1 when the PU has no queue of that name yet.
  virtual HRESULT UpdateTopLevelQ(const std::u16string& name, ICZunQueue* queue);
  virtual HRESULT AddThreadToMostLoadedQ(int32_t count);
  virtual HRESULT ReleaseThreadFromLeastLoadedQ(int32_t count);
  // At most `limit` running jobs per user of project `projectId` (0: none).
  virtual HRESULT SetMaxUserExecutingJobs(int32_t projectId, uint32_t limit);
  // Takes over a table of kKovSchemeSlots scheme copies (new[]-allocated).
  virtual HRESULT UpdateConfiguration(KovJobScheme** schemes);

  virtual const std::u16string& GetName() const;
  virtual int GetId() const;
  // Total worker threads now.
  virtual int GetThreadCount();

  // The thread parameters of a queue configuration: the queue's minimum,
  // maximum and starting thread counts, or the defaults when `queue` is null
  // or does not give them.
  static HRESULT GetThreadParameters(const std::u16string& name, ICZunQueue* queue,
                                     const std::list<std::u16string>* queueNames, int defaultMin, int defaultMax,
                                     int defaultThreads, int& minThreads, int& maxThreads, int& threads);

 protected:
  // For test doubles; defined out of line, where Impl is complete.
  KovPU();

 private:
  struct Impl;
  std::unique_ptr<Impl> mpImpl;
};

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
