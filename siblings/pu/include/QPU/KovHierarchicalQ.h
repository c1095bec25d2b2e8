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
// Two ways through a queue. A queue that no priority scheme orders (none
// applies, or the scheme class itself, which gives every job the same
// priority), in a station without per-user limits (most queues), is a
// lane: enterers link their job at its tail with one atomic exchange and
// take no lock, workers move its head on to the next job with one
// compare-and-swap and take no lock either; arrival order is the order of
// the exchanges. Takers count themselves in a read epoch of the lane while
// they look at its head, and the records they unlink are freed only once
// every taker that might still read one has left (in batches, see Retire).
// A lane that becomes ordered first waits for the enterers already inside
// it (they count themselves in a read epoch of the lane). Every other
// queue is ordered: its jobs wait in lists per priority, under the station
// lock, and workers take the first one that may run. When a scheme or a
// limit comes or goes, the queues change their way under the station lock,
// moving the jobs that wait from one to the other in the order they would
// have been taken.
//
// Thread safety: every operation may be called from any thread. The station
// lock (mLock, a KovStationLock) guards the ordered lists, the queue records,
// and the user counts; a lane's head and tail, and the idle workers'
// counts (KovIdleWorkers), are atomics that no lock guards. Idle workers of
// a queue watch its waiting count for a bounded time and then sleep on its
// wake-up count; they are woken on every change they could care about: one
// worker for a new job, and only when one sleeps and the workers already
// watching or woken are fewer than the waiting jobs (the wake-up is sent
// after mLock is let go; neither the enterers nor the workers of a lane take
// mLock to wake or to sleep); all of them for anything else. Stop waits for each lane's takers after ending
// the run, so no worker of the ended run takes a job entered after Stop
// returns. Scheme objects' PriorityOf runs under mLock and must not call
// back into the PU. No job operation other than the scheme's PriorityOf is
// called under a lock. Entering and taking allocate nothing under a lock,
// except for a priority level a queue has not held before and a user's
// first counted job. The counts (entered, taken, handed on, per queue) are
// atomics: the load, the queued and the running counts are read from them
// without a lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "QCom/Com.h"
#include "QJob/KovJob.h"
#include "QJob/KovJobPrioritySchemeObject.h"
#include "QPU/KovIdleWorkers.h"
#include "QPU/KovJobInfo.h"
#include "QPU/KovStationLock.h"
#include "QSynch/ReadEpoch.h"
#include "QThread/KovTask.h"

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
  // A waiting job: its record and its links (a level's list on the ordered
  // path, the lane on the other). Made by Enter before any lock is taken and
  // freed by the worker that took it after it let its lock go, so that no
  // allocation happens under a lock.
  // The link and the job first; the claims last, apart from the link that
  // the next job's enterer writes, so that a taker giving up its claim on a
  // record it retires mostly writes a line it holds already. (Not aligned
  // to cache lines: a thread that only enters jobs makes a record for each,
  // and the allocator's aligned path is slow.)
  struct Node {
    // Records are recycled by the thread that frees them (a worker frees
    // the records of the jobs it takes and enters each job into the next
    // station with a record of the same size), so that a job step costs no
    // call into the allocator.
    static void* operator new(size_t size);
    static void operator delete(void* p, size_t size) noexcept;

    std::atomic<Node*> laneNext{nullptr};
    KovJobInfo info;
    Node* prev = nullptr;
    Node* next = nullptr;
    // In a lane a record has two claims on it: the taker that moves its job
    // out, and the taker that later unlinks it as the placeholder. Whoever
    // gives up the second claim frees it (ReleaseClaim).
    std::atomic<int> claimsGone{0};
  };
  // The waiting jobs of one priority of an ordered queue, oldest first.
  struct Level {
    Node* head = nullptr;
    Node* tail = nullptr;
  };
  // Retired records are kept on this many lists per queue, and a list is
  // freed each time kRetiredBatch records went onto it: one wait for the
  // lane's takers per batch, and no more records at once than a thread's
  // record cache takes back.
  static constexpr int kRetiredSlots = 16;
  static constexpr uint32_t kRetiredBatch = 128;
  struct Queue {
    Queue() : laneTail(new Node), laneHead(laneTail.load(std::memory_order_relaxed)) {
      laneHead.load(std::memory_order_relaxed)->claimsGone.store(1, std::memory_order_relaxed);  // no job to move out
    }
    ~Queue();  // frees the placeholder (no taker is left to unlink it) and the retired records
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Guarded by mLock; the atomics among them are written under it and read
    // without it by workers taking from the lane.
    ThreadLimits limits;
    std::atomic<int> target{0};   // workers wanted
    std::atomic<int> workers{0};  // workers made for this run and not yet gone
    bool warehouse = false;
    // Ordered path: by negated priority, so the highest priority comes first;
    // each level keeps arrival order. Levels left empty stay for the next job
    // of that priority (pruned when many pile up).
    std::map<int32_t, Level> levels;
    Queue* nextQueue = nullptr;  // the station's list of queues; set before the queue is published

    // The workers watching the queue or asleep on it, read by every enterer
    // to learn whether a wake-up may be needed: on lines that change only
    // when workers sleep and wake.
    KovIdleWorkers idle;

    // True while the queue is a lane. Changed under mLock; a change to ordered
    // then waits for the takers still inside the lane.
    alignas(64) std::atomic<bool> lane{false};
    // The enterers' line: the lane's tail and the jobs entered (both ways).
    alignas(64) std::atomic<Node*> laneTail;
    std::atomic<uint64_t> entered{0};
    // Enterers are inside the lane within a read section of it, counted on
    // lines of their own threads; a change of way to ordered waits for them.
    QSynch::ReadEpoch laneEnterers;
    // The takers' line: the lane's head and the jobs taken (both ways). The
    // head is a placeholder: the record of the job taken last (its job being
    // moved out or moved out), or a blank one while none was taken. The next
    // job is the one linked behind it; a taker takes it by swapping the head
    // from the placeholder to it, which makes that record the new
    // placeholder. So the lane is never empty of records, a taker never
    // writes the enterers' line, and within its read section a taker only
    // follows one link: it moves the job out after it.
    alignas(64) std::atomic<Node*> laneHead;  // owned by the queue
    std::atomic<uint64_t> taken{0};
    // Takers are inside the lane, from reading its head to swapping it,
    // within a read section of it: a record they might still read is freed
    // only after they left (Retire), and Stop and a change of way to ordered
    // wait for them.
    QSynch::ReadEpoch laneTakers;
    // Records unlinked from the lane and given up by both their claims, by
    // the retiring thread's reader number, waiting to be freed in batches.
    struct alignas(64) Retired {
      std::atomic<Node*> head{nullptr};  // linked through Node::next
      std::atomic<uint32_t> count{0};    // records retired here since the last batch was freed
    };
    Retired retired[kRetiredSlots];
    // Jobs handed on by their workers (WorkDone).
    alignas(64) std::atomic<uint64_t> done{0};
  };
  enum class PopResult { Job, Empty, Linking };
  enum class LaneResult { Job, Leave, Empty };
  // How long an idle worker watches its queue before it sleeps: about the
  // cost of being woken, so that a job arriving within it needs no wake-up.
  static constexpr std::chrono::microseconds kSpinTime{30};
  static constexpr int kLinkSpinRounds = 64;
  static constexpr size_t kKeptLevels = 8;
  using UserKey = std::pair<int32_t, std::u16string>;

  static ThreadLimits Sanitize(ThreadLimits limits);
  const KovJobScheme* SchemeOfNoLock(const Queue& queue) const KOV_REQUIRES(mLock);
  // True when the queue must be ordered: per-user limits are set, or a
  // scheme that may give jobs different priorities applies to it.
  bool OrderedNoLock(const Queue& queue) const KOV_REQUIRES(mLock);
  int32_t PriorityOfNoLock(const Queue& queue, KovJob* job) const KOV_REQUIRES(mLock);
  bool MayRunNoLock(const KovJobInfo& info) const KOV_REQUIRES(mLock);
  // Jobs entered and not yet taken; taken and not yet handed on. Read
  // without a lock, each count after the one that cannot be larger, so that
  // neither is ever negative.
  static int64_t WaitingOf(const Queue& queue);
  static int64_t RunningOf(const Queue& queue);
  static double LoadPerThread(const Queue& queue);
  void LinkNoLock(Queue& queue, Node* node) KOV_REQUIRES(mLock);
  // Unlinks the first job of an ordered queue that may run now; null when
  // none may.
  Node* UnlinkRunnableNoLock(Queue& queue) KOV_REQUIRES(mLock);
  // The lane: links a job at the tail (any thread, no lock); unlinks the job
  // at the head (any thread, within a read section of the lane's takers):
  // the record that carries it becomes the placeholder and the former
  // placeholder is retired. The taker then owns one claim on each
  // (ReleaseClaim once the job is moved out of the carrier, and on the
  // retired one). Linking: an enterer has swapped itself in at the tail but
  // not yet linked its job to the one before it; nothing behind it can be
  // taken until it has.
  static void PushLane(Queue& queue, Node* node);
  static PopResult PopLane(Queue& queue, Node** ppCarrier, Node** ppRetired);
  static void ReleaseClaim(Queue& queue, Node* node);
  // A record that no claim holds any more: freed once no taker of the lane
  // can still read it. Called outside any read section of the lane.
  static void Retire(Queue& queue, Node* node);
  // A worker's take from a lane: Leave when it should go (decided again
  // under mLock), Empty when the lane has nothing (or is no lane any more).
  LaneResult TakeFromLane(const WorkerTicket& ticket, const KovTask& worker, Queue& queue, KovJobInfo* pInfo);
  bool MustLeave(const WorkerTicket& ticket, const KovTask& worker, const Queue& queue) const;
  // With mLock held: makes each queue a lane or ordered as the schemes and
  // limits now want, moving its waiting jobs over.
  void UpdateWaysNoLock() KOV_REQUIRES(mLock);
  void ToLaneNoLock(Queue& queue) KOV_REQUIRES(mLock);
  void ToOrderedNoLock(Queue& queue) KOV_REQUIRES(mLock);
  // A job was queued (or a woken worker leaves): wakes one sleeper if one is
  // needed for the jobs that wait. Called after mLock is let go.
  static void WakeOneFor(Queue& queue);
  static void WakeAll(Queue& queue) { queue.idle.WakeAll(); }
  void WakeAllNoLock() KOV_REQUIRES(mLock);
  // The lane's way of Take when the lane has no job: watch it, then sleep on
  // it, without mLock. Job or Leave as Take; Empty: go on under mLock (the
  // queue is no lane any more, or the worker may have to leave).
  LaneResult IdleOnLane(const WorkerTicket& ticket, const KovTask& worker, Queue& queue, KovJobInfo* pInfo);
  // Watches the queue's waiting count for up to kSpinTime, as one of the
  // watching workers; true when a job came.
  static bool Watch(const KovTask& worker, Queue& queue);
  // The jobs that wait in an ordered queue, in order, unlinked (SetSchemes,
  // destructor, change of way).
  std::vector<Node*> DrainNoLock(Queue& queue) KOV_REQUIRES(mLock);
  // The jobs of a lane, in order, in records of their own (the lane's stay
  // with it and its takers); no enterer may be inside it.
  std::vector<Node*> DrainLaneNoLock(Queue& queue) KOV_REQUIRES(mLock);

  const std::u16string mDefaultQueue;
  // Guards every member below but the atomics, and the fields of the queue
  // records but their atomics (which the analysis cannot name: a record
  // does not know its station).
  mutable KovStationLock mLock;
  // Queues are never removed, so pointers to their records stay valid for
  // the station's life (tickets and job records keep them).
  std::map<std::u16string, Queue> mQueues KOV_GUARDED_BY(mLock);
  Queue* mpDefault = nullptr;  // set at construction, never changed: read without the lock
  // Every queue, newest first, for the counts read without the lock.
  std::atomic<Queue*> mpFirstQueue{nullptr};
  std::map<int32_t, uint32_t> mUserLimits KOV_GUARDED_BY(mLock);     // project -> limit (absent: none)
  std::map<UserKey, uint32_t> mUserRunning KOV_GUARDED_BY(mLock);    // (project, user) -> jobs in a step
  const KovJobScheme* mpScheme KOV_GUARDED_BY(mLock) = nullptr;
  const KovJobScheme* mpWareHouseScheme KOV_GUARDED_BY(mLock) = nullptr;
  uint64_t mNextSequence KOV_GUARDED_BY(mLock) = 0;
  // Written under mLock, read without it by workers taking from a lane.
  std::atomic<uint64_t> mGeneration{0};
  std::atomic<bool> mStarted{false};
};

using KovJobStation = KovHierarchicalQ<KovJob, KovJobInfo>;
