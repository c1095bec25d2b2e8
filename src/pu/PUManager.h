#pragma once
// PUManager: the one object through which the host and the job executor reach
// every processing unit. It keeps
//   - the job-task registry: name, id and index of each job task, with its
//     prototype and the PUs that serve it (in creation order);
//   - the PU registry (KovPU) and the command-PU registry (KovCommandPU), each
//     with its names list; PUs and command PUs draw their ids from one
//     counter that starts at 100 and never reuses an id;
//   - the table of 64 priority-scheme objects that every PU receives a copy of;
//   - the references that PUs and the executor share (job executor, job
//     manager, dependency manager, job data factory, thread manager);
//   - process-wide: the host's server definition and the table of default
//     server settings behind GetServerDefSetting.
// It builds the PUs and command PUs from the server definition, starts,
// stops and waits for them, adds warehouse queues, and moves threads between
// PUs by load.
//
// Thread safety: every operation may be called from any thread, except the
// destructor, which must run once no other thread uses the object.
//   - mpLock (read/write, category 9) guards the three registries,
//     mNextUnitId, the default parameters and the references. Lookups and
//     getters read, registrations and setters write. Walks over all PUs
//     (start, stop, wait, warehouse queues, balancing) hold it for reading
//     while they call into the units.
//   - mpSchemeLock (read/write, category 305) guards mSchemes. When both are
//     held, mpLock is taken first; no code takes them in the other order.
//   - mpsServerDefLock (critical section, category -3, a leaf) guards the
//     process-wide msFirstInvokation and msServerDefSettings, and the stores
//     of mCZunServerDef. It is taken after mpLock where both are held and
//     nothing is taken while it is held; host calls run outside it. A
//     lookup uses the definition without the lock (KovServerDefPointer: a
//     store waits until no lookup still uses the definition it replaced, so
//     the host's get_NumericSetting must not set the definition); once the
//     defaults table is filled (its own flag, set last), a lookup without a
//     definition reads it without the lock too.
//   - mpLock is a read-mostly lock (QSynch::CreateReadMostlyRWLock): every
//     job step reads it twice (governor check, PU choice) on whichever
//     worker runs the step, and it is written only while the registries
//     are set up, so readers count themselves on lines of their own.
//   - the two balancing times are atomics; at most one balancing pass of each
//     kind runs at a time.
//
// Ownership: the manager owns its PUs, command PUs, job-task prototypes, the
// per-task PU lists, the PU-task and governor-check prototypes and the scheme
// objects; Destroy (run by the destructor) deletes them. Lookups hand out
// pointers that stay owned by the manager and stay valid until destruction,
// except GetJobTask (a new copy for the caller) and GetPUList (a new vector
// for the caller). The job executor, job manager, dependency manager and
// thread manager are the host's and are not owned.

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "KovInterfaces/HostInterfaces.h"
#include "QCom/Com.h"
#include "QJob/KovJobPrioritySchemeObject.h"
#include "QJob/KovJobTask.h"
#include "QJob/KovNamedIdsList.h"
#include "QSynch/CriticalSection.h"
#include "QSynch/RWLock.h"
#include "frame/KovExport.h"
#include "pu/KovServerDefPointer.h"
#include "pu/ZunServerSettings.h"

class DependencyManager;
class KovCommandPU;
class KovJob;
class KovJobExec;
class KovJobInfo;
class KovJobManager;
class KovBalanceLog;
class KovMetricsSnapshot;
struct KovBalancePass;
struct KovBalanceUnitReading;
class KovPU;
class KovThreadMgr;
class KovThreadPool;
template <class T, class I>
class KovHierarchicalQ;
using KovJobStation = KovHierarchicalQ<KovJob, KovJobInfo>;

class KOV_API PUManager {
 public:
  // The id of the first PU or command PU.
  static constexpr int kFirstUnitId = 100;
  static constexpr const char16_t* kCommandPUName = u"CommandPU";
  static constexpr const char16_t* kPerfCountersCommandPUName = u"PerfCountersCommandPU";
  static constexpr const char16_t* kQueryEngineTaskName = u"ZunQueryEngineServerTask";
  // The scheme slot copied into a query-engine PU as its warehouse scheme.
  static constexpr int kWareHouseSchemeSlot = 4;
  // The project setting pushed to every PU by UpdatePUSettings.
  static constexpr int kMaxUserExecutingJobsSetting = 56;

  explicit PUManager(KovThreadMgr& threadMgr);
  // Deletes every unit and prototype (Destroy), then releases the process-wide
  // server definition. Units must have been stopped and waited for.
  ~PUManager();
  PUManager(const PUManager&) = delete;
  PUManager& operator=(const PUManager&) = delete;

  // ---- Job-task registry -------------------------------------------------
  // Registers `task` (taken over on success) under name and id. Whatever the
  // outcome, the job library's own name table learns the pair too. On a
  // refused pair the caller keeps the task.
  [[nodiscard]] HRESULT AddJobTask(const std::u16string& name, int id, KovJobTask* task);
  // A new copy of the registered prototype, owned by the caller.
  [[nodiscard]] HRESULT GetJobTask(const std::u16string& name, KovJobTask** ppTask);
  [[nodiscard]] HRESULT GetJobTask(int id, KovJobTask** ppTask);
  // Empties `name`, then fills it when the id is registered.
  [[nodiscard]] HRESULT GetJobTaskName(int id, std::u16string& name);
  // -1 and the names list's failure when the name is not registered.
  [[nodiscard]] HRESULT GetJobTaskId(const std::u16string& name, int* pId);

  // ---- PU registry -------------------------------------------------------
  // E_KOV_PU_NOT_FOUND for a name that is not registered.
  [[nodiscard]] HRESULT GetPUId(const std::u16string& name, int* pId);
  [[nodiscard]] HRESULT GetPU(const std::u16string& name, KovPU** ppPU);
  // Success with a null PU when no PU has the id.
  [[nodiscard]] HRESULT GetPU(int id, KovPU** ppPU);
  // Leaves `name` as it was when the id is not registered.
  [[nodiscard]] HRESULT GetPUName(int id, std::u16string& name);
  // The least-loaded PU that serves the job task (ties: the one created
  // first); success with a null PU when none serves it.
  [[nodiscard]] HRESULT GetPUbyJobTask(int taskId, KovPU** ppPU);
  // A new vector (the caller's) holding the PUs (the manager's).
  [[nodiscard]] HRESULT GetPUList(std::vector<KovPU*>** ppList);

  // ---- Command-PU registry -----------------------------------------------
  [[nodiscard]] HRESULT GetCommandPUId(const std::u16string& name, int* pId);
  [[nodiscard]] HRESULT GetCommandPU(const std::u16string& name, KovCommandPU** ppPU);
  [[nodiscard]] HRESULT GetCommandPU(int id, KovCommandPU** ppPU);
  // The first command PU, or null and S_FALSE when there is none.
  [[nodiscard]] HRESULT GetCommandPU(KovCommandPU** ppPU);
  [[nodiscard]] HRESULT GetCommandPUName(int id, std::u16string& name);
  [[nodiscard]] HRESULT GetCommandPUbyType(int type, KovCommandPU** ppPU);
  // Type 92 with subtype -1: the performance-counter command PU.
  [[nodiscard]] HRESULT GetCommandPUbyType(int type, int subtype, KovCommandPU** ppPU);

  // ---- Shared references (setters accept null) ---------------------------
  HRESULT SetJobManager(KovJobManager* jobManager);
  [[nodiscard]] HRESULT GetJobManager(KovJobManager** ppJobManager);
  HRESULT SetJobExec(KovJobExec* jobExec);
  [[nodiscard]] HRESULT GetJobExec(KovJobExec** ppJobExec);
  HRESULT SetDependencyManager(DependencyManager* dependencyManager);
  [[nodiscard]] HRESULT GetDependencyManager(DependencyManager** ppDependencyManager);
  HRESULT SetJobDataFactory(KovJobDataFactory factory);
  [[nodiscard]] HRESULT GetJobDataFactory(KovJobDataFactory* pFactory);
  KovThreadMgr& GetThreadMgr() { return mThreadMgr; }

  // ---- One PU by id (the PU is called outside mpLock) --------------------
  // E_KOV_PU_NOT_FOUND when no PU has the id.
  [[nodiscard]] HRESULT StartPU(int id);
  [[nodiscard]] HRESULT StopPU(int id);
  // E_FAIL when the PU does not finish in time.
  [[nodiscard]] HRESULT WaitForPUCompletion(int id, uint32_t timeoutMs);
  [[nodiscard]] HRESULT GetStation(int id, KovJobStation** ppStation);
  [[nodiscard]] HRESULT GetThreadPool(int id, KovThreadPool** ppPool);
  [[nodiscard]] HRESULT SetThreads(int id, int count);
  [[nodiscard]] HRESULT SetThreadsForQ(int id, const std::list<std::u16string>& queueNames, int count);
  [[nodiscard]] HRESULT GetThreadsForQ(int id, const std::list<std::u16string>& queueNames, int* pCount);

  // ---- Governors ---------------------------------------------------------
  // Runs a copy of the governor check with the job: 0 go on, 1 hold the job,
  // anything else a failure. A prototype whose Clone succeeds without a
  // copy means there is no check (0). An exception of the check is reported
  // (QKovJobExec::ReportCaughtException) and answered with its code.
  [[nodiscard]] HRESULT CheckGoverners(KovJob* job);

  // ---- Building PUs from the server definition ---------------------------
  // Takes over both prototypes, then builds one PU per processing unit of
  // the server definition. A PU that cannot be built is logged and skipped.
  [[nodiscard]] HRESULT InitPUs(KovJobTask* puTask, KovJobTask* checkGovernersTask);
  // Reads one processing unit's task list and builds its PU.
  [[nodiscard]] HRESULT CreatePU(const std::u16string& name, ICZunProcessingUnit* unit);
  // Builds and registers a PU from prepared parts. Takes over both arrays
  // (new[]-allocated), the task copies in them and both task copies, on
  // success and on failure alike. A unit whose queue (thread counts) cannot
  // be read is logged with KOVQ_QSTRUCTURE_ERROR; its PU is built with the
  // default counts.
  [[nodiscard]] HRESULT CreatePU(const std::u16string& name, ICZunProcessingUnit* unit, int maintenanceFrequency,
                                 unsigned long displayPeriodicity, int taskCount, int* taskIds, KovJobTask** tasks,
                                 KovJobTask* puTask, KovJobTask* checkGovernersTask);

  // ---- Building the command PUs ------------------------------------------
  // Builds "CommandPU" (configured from the processing unit of that name,
  // when there is one) and "PerfCountersCommandPU"; always success.
  HRESULT InitCommandPUs();
  [[nodiscard]] HRESULT CreateCommandPU(const std::u16string& name, ICZunProcessingUnit* unit, int threadParam1,
                                        int threadParam2, int threadParam3);
  [[nodiscard]] HRESULT CreateCommandPU(const std::u16string& name, ICZunProcessingUnit* unit,
                                        int maintenanceFrequency, uint32_t displayPeriodicity, int threadParam1,
                                        int threadParam2, int threadParam3);

  // ---- Lifecycle of all units --------------------------------------------
  // A unit that fails is logged and the walk goes on. Start and stop always
  // succeed; the waits return the first failure met.
  HRESULT StartPUs();
  HRESULT StopPUs();
  [[nodiscard]] HRESULT WaitForPUsCompletion(unsigned long timeoutMs);
  HRESULT StartCommandPUs();
  HRESULT StopCommandPUs();
  [[nodiscard]] HRESULT WaitForCommandPUsCompletion(uint32_t timeoutMs);

  // ---- Priority schemes and project settings -----------------------------
  // The slot's object (still the table's), which may be null.
  [[nodiscard]] HRESULT GetJobPrioritySchemeObject(int index, KovJobScheme** ppScheme);
  // Takes `scheme` over (null empties the slot), deleting the slot's former
  // object, and sends every PU a fresh table of copies. Setting a slot to
  // the object it already holds keeps that object (only the tables are sent
  // again). E_INVALIDARG for an index outside 0 to 63, the object then
  // staying the caller's.
  [[nodiscard]] HRESULT SetJobPrioritySchemeObject(int index, KovJobScheme* scheme);
  // Pushes the project's per-user limit of executing jobs to every PU.
  [[nodiscard]] HRESULT UpdatePUSettings(int projectId, ICZunProjectReference* project);

  // ---- Warehouse queues --------------------------------------------------
  // Gives every PU a top-level queue named by the role's GUID.
  [[nodiscard]] HRESULT AddDBWarehouseQs(ICZunDBRole* role);
  // Updates that queue in every PU, adding it where a PU has none yet.
  [[nodiscard]] HRESULT UpdateDBWarehouseQs(ICZunDBRole* role);

  // ---- Server definition and settings ------------------------------------
  // Holds one reference on `serverDef` (null clears it) process-wide. The
  // previous definition is released once the lookups that use it have their
  // answers; so not to be called from the host's get_NumericSetting.
  HRESULT SetCZunServerDef(ICZunServerDef* serverDef) KOV_EXCLUDES(*mpsServerDefLock);
  // The definition with one reference for the caller (null while none set).
  [[nodiscard]] HRESULT GetCZunServerDef(ICZunServerDef** ppServerDef) KOV_EXCLUDES(*mpsServerDefLock);
  // The numeric server setting `id`: the host's answer while a definition is
  // set, otherwise the built-in default (E_INVALIDARG, value untouched, for
  // an id the table has no entry for).
  [[nodiscard]] static HRESULT GetServerDefSetting(int id, int* pValue) KOV_EXCLUDES(*mpsServerDefLock);

  // ---- Thread balancing --------------------------------------------------
  // A pass over the PUs, run after `chosen` was picked for a job step. 0 when
  // the pass ran or was not needed, S_FALSE within the interval.
  HRESULT DynamicPUThreadBalance(KovPU* chosen);
  // The same for one command PU, measured against the PUs' average.
  HRESULT DynamicCmdPUThreadBalance(KovCommandPU* commandPU);
  [[nodiscard]] HRESULT SetThreadBalanceMode(bool on);
  [[nodiscard]] HRESULT SetTotalThreadCount(long count);
  // The last passes that moved threads (at most 64), oldest first, each with
  // every unit's load, threads and ratio as read and the move made.
  [[nodiscard]] HRESULT GetBalancePasses(std::vector<KovBalancePass>* pPasses);

  // ---- Metrics -----------------------------------------------------------
  // Fills `pSnapshot` (replacing what it held) with every PU and command PU,
  // the registered job manager's and executor's parts and the balancing
  // counts. Any thread, any time while work flows; holds mpLock for reading
  // while it reads the units, and takes no lock on their routing paths.
  [[nodiscard]] HRESULT GetMetrics(KovMetricsSnapshot* pSnapshot);

  // ---- Process-wide state (one set per process) --------------------------
  // All four are written under mpsServerDefLock. The definition is read
  // without the lock (KovServerDefPointer), and so is a filled defaults
  // table.
  static KovServerDefPointer mCZunServerDef;  // holds one reference, or null
  static std::unique_ptr<QSynch::CriticalSection> mpsServerDefLock;
  static bool msFirstInvokation KOV_GUARDED_BY(*mpsServerDefLock);  // the defaults table is not filled yet
  static ZunServerSettings msServerDefSettings;

 private:
  using PUList = std::vector<KovPU*>;

  // Deletes every unit, prototype, list and scheme object. No lock: only the
  // destructor runs it, once no other thread uses the object (so the
  // analysis, which cannot know that, is off for both).
  HRESULT Destroy() KOV_NO_THREAD_SAFETY_ANALYSIS;
  void DestroyCommandPUs() KOV_NO_THREAD_SAFETY_ANALYSIS;
  // The current definition with a reference of its own (null when none).
  static KovComPtr<ICZunServerDef> CopyServerDef();
  // Looks the PU up by id; E_KOV_PU_NOT_FOUND when none has it.
  HRESULT FindPUById(int id, KovPU** ppPU) KOV_EXCLUDES(*mpLock);
  // A new[]-allocated table of clones of every occupied scheme slot.
  KovJobScheme** CloneSchemesNoLock() KOV_REQUIRES_SHARED(*mpSchemeLock);
  // Hands `pu` a fresh table; a refusal is logged.
  void SendSchemesNoLock(KovPU* pu) KOV_REQUIRES_SHARED(*mpSchemeLock);
  // Load ratios of the PUs in creation order (-1 where unreadable) and their
  // average, for the balancing passes.
  static double LoadRatio(KovThreadPool* pool, HRESULT poolResult, int load, HRESULT loadResult);
  double PURatiosNoLock(std::vector<double>& ratios, std::vector<KovBalanceUnitReading>* pReadings = nullptr)
      KOV_REQUIRES_SHARED(*mpLock);
  // Logs the outcome of one balancing move for the unit named `name`.
  static void LogMove(bool release, const std::u16string& name, HRESULT hr);

  // Set at construction.
  std::unique_ptr<QSynch::RWLock> mpLock;
  std::unique_ptr<QSynch::RWLock> mpSchemeLock;

  // Guarded by mpLock.
  std::vector<KovPU*> mPUs KOV_GUARDED_BY(*mpLock);  // owned, in creation order
  KovNamedIdsList mPUNames KOV_GUARDED_BY(*mpLock);
  int mNextUnitId KOV_GUARDED_BY(*mpLock) = kFirstUnitId;
  int mDefaultPriorityScheme KOV_GUARDED_BY(*mpLock) = 0;
  int mDefaultMinThreadsPerQ KOV_GUARDED_BY(*mpLock) = 2;
  int mDefaultMaxThreadsPerQ KOV_GUARDED_BY(*mpLock) = 4;
  int mDefaultMaintenanceFrequency KOV_GUARDED_BY(*mpLock) = 300;  // seconds
  uint32_t mDefaultDisplayPeriodicity KOV_GUARDED_BY(*mpLock) = 0;
  KovJobExec* mpJobExec KOV_GUARDED_BY(*mpLock) = nullptr;
  KovJobManager* mpJobManager KOV_GUARDED_BY(*mpLock) = nullptr;
  std::unique_ptr<KovJobTask> mpCheckGovernersTask KOV_GUARDED_BY(*mpLock) KOV_PT_GUARDED_BY(*mpLock);
  KovThreadMgr& mThreadMgr;  // set at construction; no lock
  std::vector<KovCommandPU*> mCommandPUs KOV_GUARDED_BY(*mpLock);  // owned, in creation order
  KovNamedIdsList mCommandPUNames KOV_GUARDED_BY(*mpLock);
  std::vector<std::unique_ptr<PUList>> mTaskPUs KOV_GUARDED_BY(*mpLock);  // by job-task index; PUs not owned
  std::vector<std::unique_ptr<KovJobTask>> mJobTasks KOV_GUARDED_BY(*mpLock);  // by job-task index
  KovNamedIdsList mJobTaskNames KOV_GUARDED_BY(*mpLock);
  DependencyManager* mpDependencyManager KOV_GUARDED_BY(*mpLock) = nullptr;
  KovJobDataFactory mJobDataFactory KOV_GUARDED_BY(*mpLock) = nullptr;
  std::unique_ptr<KovJobTask> mpPUTask KOV_GUARDED_BY(*mpLock) KOV_PT_GUARDED_BY(*mpLock);

  // Guarded by mpSchemeLock.
  std::array<KovJobScheme*, kKovSchemeSlots> mSchemes KOV_GUARDED_BY(*mpSchemeLock){};  // owned
  // Counts the changes of mSchemes, so that a PU whose table was copied
  // before a change that its registration came after gets a fresh one.
  uint64_t mSchemeVersion KOV_GUARDED_BY(*mpSchemeLock) = 0;

  // Atomic. Whole seconds since 1970-01-01 UTC of the last balancing pass of
  // each kind, and the flags that let one pass of each kind run at a time.
  std::atomic<int64_t> mLastPUBalanceTime;
  std::atomic<int64_t> mLastCmdPUBalanceTime;
  std::atomic<bool> mPUBalanceRunning{false};
  std::atomic<bool> mCmdPUBalanceRunning{false};
  // Set at construction; its own lock. Why passes moved threads.
  std::unique_ptr<KovBalanceLog> mpBalanceLog;
};
