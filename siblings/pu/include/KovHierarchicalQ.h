#pragma once
// KovHierarchicalQ<KovJob, KovJobInfo> (KovJobStation): the station of a PU.
// It holds the PU's named top-level queues of waiting jobs, counts the jobs
// its workers are running, and decides which job a worker takes next:
//
//  - each queue orders its jobs by priority (highest first) when a priority
//    scheme applies to it, and by arrival otherwise (ties go by arrival);
//  - a job whose user already runs the project's limit of jobs
//    (SetMaxUserExecutingJobs) is passed over until one of that user's jobs
//    finishes its step (StepDone); the jobs behind it may go first. Jobs are
//    counted against a limit from the moment they are taken while the limit
//    is set; jobs already in a step when a limit is first set do not count;
//  - each queue has a thread target (between its minimum and maximum); the
//    workers of a queue take only from it, and a worker leaves when its
//    queue has more workers than its target, when the station stops, or when
//    its task is cancelled.
//
// The station owns one reference on each job it holds (taken by the
// caller of Enter and handed over); the destructor releases the jobs that
// are still waiting.
//
// Thread safety: every operation may be called from any thread. One short-
// held lock (mLock, a KovStationLock) guards the queues and counts. Idle
// workers of a queue sleep on the queue's wake-up count (a futex word) and
// are woken on every change they could care about: one worker for a new
// job, and only when one sleeps and the workers already watching or woken
// are fewer than the waiting jobs (that wake-up is sent after mLock is let
// go); all of them for anything else. Scheme objects' PriorityOf runs under
// mLock and must not call back into the PU. No job operation other than the
// scheme's PriorityOf is called under the lock. Entering and taking
// allocate nothing under it, except for a priority level a queue has not
// held before and a user's first counted job. The running counts and the
// load are atomic: WorkDone lowers them without the lock and GetLoad reads
// the load without it.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "KovJob.h"
#include "KovJobInfo.h"
#include "KovJobPrioritySchemeObject.h"
#include "KovStationLock.h"
#include "KovTask.h"
#include "QCom/Com.h"

template <class T, class I>
class KovHierarchicalQ;

template <>
class KovHierarchicalQ<KovJob, KovJobInfo> {
 public:
  struct ThreadLimits {
    int minThreads = 0;
    int maxThreads = 0;
    int threads = 0;
  };
  // A worker's ticket: which queue it serves and in which run of the
  // station (StopThreads ends a run) it was made.
  struct WorkerTicket {
    std::u16string queue;
    uint64_t generation = 0;
    void* slot = nullptr;  // the station's own: the queue's record
  };
  enum class TakeResult { Job, Leave };

  KovHierarchicalQ(std::u16string defaultQueue, ThreadLimits limits);
  ~KovHierarchicalQ();
  KovHierarchicalQ(const KovHierarchicalQ&) = delete;
  KovHierarchicalQ& operator=(const KovHierarchicalQ&) = delete;

  const std::u16string& GetDefaultQueueName() const { return mDefaultQueue; }

  // Adds a top-level queue; false when one of that name exists already.
  // `warehouse`: ordered by the warehouse scheme rather than the PU's.
  bool AddQueue(const std::u16string& name, ThreadLimits limits, bool warehouse);
  // New limits for an existing queue (the target becomes `limits.threads`);
  // false when there is no queue of that name.
  bool UpdateQueue(const std::u16string& name, ThreadLimits limits);
  bool HasQueue(const std::u16string& name) const;
  std::vector<std::u16string> GetQueueNames() const;

  // Queues the job, taking over the caller's reference. E_INVALIDARG for an
  // unknown queue (the reference stays the caller's).
  [[nodiscard]] HRESULT Enter(KovJob* job, const std::u16string& queue);
  // Waits for a job of the ticket's queue that may run now. Leave when the
  // worker should end (the station stopped, the queue has too many workers,
  // or the task was cancelled); the worker then no longer counts.
  TakeResult Take(const WorkerTicket& ticket, const KovTask& worker, KovJobInfo* pInfo);
  // The job's step is over: its user's running count goes down.
  void StepDone(const KovJobInfo& info);
  // The worker has handed the job on: it no longer counts as running.
  void WorkDone(const KovJobInfo& info);
  // Wakes every waiting worker (a task was cancelled).
  void Wake();

  // Queued plus running jobs.
  int32_t GetLoad() const;
  int32_t GetQueuedCount() const;
  int32_t GetRunningCount() const;

  // 0 removes the limit of the project.
  void SetMaxUserExecutingJobs(int32_t projectId, uint32_t limit);
  // The schemes that order the queues (not owned; null: arrival order). The
  // priorities of waiting jobs are computed anew.
  void SetSchemes(const KovJobScheme* scheme, const KovJobScheme* wareHouseScheme);

  // Thread targets.
  bool SetThreadTarget(const std::u16string& queue, int threads);
  bool GetThreadTarget(const std::u16string& queue, int* pThreads) const;
  // Raises the target of the queue with the most work per thread that may
  // still grow, by up to `count`; the name of the queue, or empty when none
  // may grow.
  std::u16string GrowMostLoaded(int count, int* pAdded);
  // Lowers the target of the queue with the least work per thread that may
  // still shrink, by up to `count`; empty when none may shrink.
  std::u16string ShrinkLeastLoaded(int count, int* pRemoved);
  int GetTotalThreadTarget() const;
  // The queues' limits summed (threads: the summed targets).
  ThreadLimits GetTotalThreadLimits() const;

  // Starts a run: workers are wanted up to each queue's target. False when
  // a run was going on already.
  bool Start();
  // Ends the run: idle workers leave, busy ones after their job; jobs stay
  // queued. Workers made for the ended run never count again.
  void Stop();
  bool IsStarted() const;
  // The workers to make now so that every queue reaches its target while
  // the station runs; they count as made from here on. Each ticket is one
  // worker to make.
  std::vector<WorkerTicket> PlanWorkers();
  // A worker of the plan could not be made.
  void WorkerNotMade(const WorkerTicket& ticket);

 private:
  // A waiting job: its record and its links in the list of its priority.
  // Made by Enter before it takes the lock and freed by the worker that took
  // it after the lock is let go, so that no allocation happens under it.
  struct Node {
    KovJobInfo info;
    Node* prev = nullptr;
    Node* next = nullptr;
  };
  // The waiting jobs of one priority of a queue, oldest first.
  struct Level {
    Node* head = nullptr;
    Node* tail = nullptr;
  };
  struct Queue {
    ThreadLimits limits;
    int target = 0;   // workers wanted
    int workers = 0;  // workers made for this run and not yet gone
    alignas(64) std::atomic<int> running{0};  // jobs taken and not yet handed on
    bool warehouse = false;
    // By negated priority, so the highest priority comes first; each level
    // keeps arrival order. Levels left empty stay for the next job of that
    // priority (pruned when many pile up).
    std::map<int32_t, Level> levels;
    size_t size = 0;  // waiting jobs over all levels
    // size, also readable without the lock by a worker watching for work
    // before it sleeps.
    alignas(64) std::atomic<size_t> pending{0};
    int sleepers = 0;  // workers asleep (or going to sleep) on `wakeups`
    int waking = 0;    // wake-ups sent and not yet taken up by a sleeper
    int spinners = 0;  // workers watching `pending` before they sleep
    // Sleeping: a worker reads `wakeups` under the station lock, lets the
    // lock go and sleeps until the count moves (KovStationLock::WaitWhile);
    // a waker moves it and wakes one sleeper or all of them. A wake-up sent
    // between the read and the sleep is not lost: the sleep does not start
    // once the count has moved.
    alignas(64) std::atomic<uint32_t> wakeups{0};
  };
  static constexpr int kSpinRounds = 4000;
  static constexpr size_t kKeptLevels = 8;
  using UserKey = std::pair<int32_t, std::u16string>;

  static ThreadLimits Sanitize(ThreadLimits limits);
  int32_t PriorityOfNoLock(const Queue& queue, KovJob* job) const KOV_REQUIRES(mLock);
  bool MayRunNoLock(const KovJobInfo& info) const KOV_REQUIRES(mLock);
  static double LoadPerThread(const Queue& queue);
  void LinkNoLock(Queue& queue, Node* node) KOV_REQUIRES(mLock);
  // Unlinks the first job of the queue that may run now; null when none may.
  Node* UnlinkRunnableNoLock(Queue& queue) KOV_REQUIRES(mLock);
  // Wakes one sleeper of the queue if no wake-up is on its way to it yet;
  // true when the caller must send one (WakeOne, after the lock).
  bool ClaimWakeNoLock(Queue& queue) KOV_REQUIRES(mLock);
  static void WakeOne(Queue& queue);
  static void WakeAll(Queue& queue);
  void WakeAllNoLock() KOV_REQUIRES(mLock);
  // The jobs that wait, in order, unlinked (SetSchemes, destructor).
  std::vector<Node*> DrainNoLock(Queue& queue) KOV_REQUIRES(mLock);

  const std::u16string mDefaultQueue;
  // Guards every member below but the atomics, and the fields of the queue
  // records but their atomics (which the analysis cannot name: a record
  // does not know its station).
  mutable KovStationLock mLock;
  // Queues are never removed, so pointers to their records stay valid for
  // the station's life (tickets and job records keep them).
  std::map<std::u16string, Queue> mQueues KOV_GUARDED_BY(mLock);
  Queue* mpDefault = nullptr;  // set at construction, never changed: read without the lock
  std::map<int32_t, uint32_t> mUserLimits KOV_GUARDED_BY(mLock);     // project -> limit (absent: none)
  std::map<UserKey, uint32_t> mUserRunning KOV_GUARDED_BY(mLock);    // (project, user) -> jobs in a step
  const KovJobScheme* mpScheme KOV_GUARDED_BY(mLock) = nullptr;
  const KovJobScheme* mpWareHouseScheme KOV_GUARDED_BY(mLock) = nullptr;
  uint64_t mNextSequence KOV_GUARDED_BY(mLock) = 0;
  uint64_t mGeneration KOV_GUARDED_BY(mLock) = 0;
  bool mStarted KOV_GUARDED_BY(mLock) = false;
  int32_t mQueued KOV_GUARDED_BY(mLock) = 0;
  // Raised by Take right after it lets mLock go, lowered by WorkDone; a
  // reader may see a job just taken in neither mQueued nor mRunning.
  alignas(64) std::atomic<int32_t> mRunning{0};
  // Queued plus running: raised by Enter before the job is linked (so
  // before a worker can see it), lowered by WorkDone; Take leaves it alone,
  // as a job it takes only moves from queued to running. GetLoad reads it
  // without a lock and never sees a job twice or a linked job missing.
  alignas(64) std::atomic<int32_t> mLoad{0};
};

using KovJobStation = KovHierarchicalQ<KovJob, KovJobInfo>;
