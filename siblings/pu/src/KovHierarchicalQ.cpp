#include "QPU/KovHierarchicalQ.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>
#include <typeinfo>


namespace {

// The station's records, recycled per thread. A thread keeps up to
// kCachedRecords freed records on a list of its own and makes new ones from
// it; the list goes with the thread. Under AddressSanitizer every record is
// a fresh allocation, so that a record used after it was freed is caught.
#if defined(__SANITIZE_ADDRESS__)
#define KOV_STATION_RECORD_CACHE 0
#else
#define KOV_STATION_RECORD_CACHE 1
#endif

#if KOV_STATION_RECORD_CACHE
constexpr int kCachedRecords = 256;

struct FreeRecord {
  FreeRecord* next;
};

struct RecordCache {
  FreeRecord* head = nullptr;
  int count = 0;
  ~RecordCache();
};

// The calling thread's cache (null until first used, and again once the
// thread's cache has been destroyed at its exit: records freed later go
// back to the allocator). Trivial and in the static TLS block: one load.
#if defined(__GNUC__)
__attribute__((tls_model("initial-exec")))
#endif
thread_local RecordCache* tRecords = nullptr;
#if defined(__GNUC__)
__attribute__((tls_model("initial-exec")))
#endif
thread_local bool tRecordsGone = false;

RecordCache::~RecordCache() {
  tRecords = nullptr;
  tRecordsGone = true;
  while (head) {
    FreeRecord* next = head->next;
    ::operator delete(head);
    head = next;
  }
}

RecordCache* Records() {
  if (tRecords || tRecordsGone) return tRecords;
  thread_local RecordCache sOwner;  // destroyed at the thread's exit
  tRecords = &sOwner;
  return tRecords;
}
#endif

constexpr unsigned kMaxPopBackoff = 64;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

void* KovJobStation::Node::operator new(size_t size) {
#if KOV_STATION_RECORD_CACHE
  RecordCache* cache = Records();
  if (cache && cache->head && size == sizeof(Node)) {
    FreeRecord* record = cache->head;
    cache->head = record->next;
    --cache->count;
    return record;
  }
#endif
  return ::operator new(size);
}

void KovJobStation::Node::operator delete(void* p, size_t size) noexcept {
  if (!p) return;
#if KOV_STATION_RECORD_CACHE
  // The cache as it is (made by the thread's first new): nothing is made here.
  RecordCache* cache = tRecords;
  if (cache && cache->count < kCachedRecords && size == sizeof(Node)) {
    auto* record = static_cast<FreeRecord*>(p);
    record->next = cache->head;
    cache->head = record;
    ++cache->count;
    return;
  }
#endif
  (void)size;
  ::operator delete(p);
}

KovJobStation::KovHierarchicalQ(std::u16string defaultQueue, ThreadLimits limits)
    : mDefaultQueue(std::move(defaultQueue)) {
  Queue& queue = mQueues[mDefaultQueue];
  queue.limits = Sanitize(limits);
  queue.target.store(queue.limits.threads, std::memory_order_relaxed);
  queue.lane.store(true, std::memory_order_relaxed);  // no scheme, no limits yet
  mpDefault = &queue;
  mpFirstQueue.store(&queue, std::memory_order_release);
}

KovJobStation::~KovHierarchicalQ() {
  std::vector<Node*> left;
  {
    KovStationHold lock(mLock);
    for (auto& [name, queue] : mQueues) {
      std::vector<Node*> drained = queue.lane.load(std::memory_order_relaxed) ? DrainLaneNoLock(queue)
                                                                               : DrainNoLock(queue);
      queue.taken.fetch_add(drained.size(), std::memory_order_relaxed);
      queue.done.fetch_add(drained.size(), std::memory_order_relaxed);
      left.insert(left.end(), drained.begin(), drained.end());
    }
  }
  for (Node* node : left) {
    node->info.mpJob->Release();
    delete node;
  }
}

KovJobStation::ThreadLimits KovJobStation::Sanitize(ThreadLimits limits) {
  limits.minThreads = std::max(0, limits.minThreads);
  limits.maxThreads = std::max(limits.minThreads, limits.maxThreads);
  limits.threads = std::clamp(limits.threads, limits.minThreads, limits.maxThreads);
  return limits;
}

bool KovJobStation::AddQueue(const std::u16string& name, ThreadLimits limits, bool warehouse) {
  KovStationHold lock(mLock);
  auto [it, added] = mQueues.try_emplace(name);
  if (!added) return false;
  Queue& queue = it->second;
  queue.limits = Sanitize(limits);
  queue.target.store(queue.limits.threads, std::memory_order_relaxed);
  queue.warehouse = warehouse;
  queue.lane.store(!OrderedNoLock(queue), std::memory_order_relaxed);
  queue.nextQueue = mpFirstQueue.load(std::memory_order_relaxed);
  mpFirstQueue.store(&queue, std::memory_order_release);
  return true;
}

bool KovJobStation::UpdateQueue(const std::u16string& name, ThreadLimits limits) {
  KovStationHold lock(mLock);
  auto it = mQueues.find(name);
  if (it == mQueues.end()) return false;
  it->second.limits = Sanitize(limits);
  it->second.target.store(it->second.limits.threads, std::memory_order_relaxed);
  WakeAll(it->second);  // surplus workers leave
  return true;
}

bool KovJobStation::HasQueue(const std::u16string& name) const {
  KovStationHold lock(mLock);
  return mQueues.count(name) != 0;
}

std::vector<std::u16string> KovJobStation::GetQueueNames() const {
  KovStationHold lock(mLock);
  std::vector<std::u16string> names;
  for (const auto& entry : mQueues) names.push_back(entry.first);
  return names;
}

const KovJobScheme* KovJobStation::SchemeOfNoLock(const Queue& queue) const {
  return queue.warehouse && mpWareHouseScheme ? mpWareHouseScheme : mpScheme;
}

bool KovJobStation::OrderedNoLock(const Queue& queue) const {
  if (!mUserLimits.empty()) return true;
  // The scheme class itself gives every job the same priority: its order is
  // arrival order, which is the lane's.
  const KovJobScheme* scheme = SchemeOfNoLock(queue);
  return scheme && typeid(*scheme) != typeid(KovJobScheme);
}

int32_t KovJobStation::PriorityOfNoLock(const Queue& queue, KovJob* job) const {
  const KovJobScheme* scheme = SchemeOfNoLock(queue);
  return scheme ? scheme->PriorityOf(*job) : 0;
}

int64_t KovJobStation::WaitingOf(const Queue& queue) {
  const uint64_t taken = queue.taken.load(std::memory_order_acquire);
  return static_cast<int64_t>(queue.entered.load(std::memory_order_acquire) - taken);
}

int64_t KovJobStation::RunningOf(const Queue& queue) {
  const uint64_t done = queue.done.load(std::memory_order_acquire);
  return static_cast<int64_t>(queue.taken.load(std::memory_order_acquire) - done);
}

void KovJobStation::LinkNoLock(Queue& queue, Node* node) {
  // Looked up before it is made: the level of a queue's usual priority
  // exists already, so entering allocates nothing here.
  auto level = queue.levels.find(-node->info.mPriority);
  if (level == queue.levels.end()) level = queue.levels.try_emplace(-node->info.mPriority).first;
  Level& list = level->second;
  node->prev = list.tail;
  node->next = nullptr;
  if (list.tail) {
    list.tail->next = node;
  } else {
    list.head = node;
  }
  list.tail = node;
}

void KovJobStation::PushLane(Queue& queue, Node* node) {
  node->laneNext.store(nullptr, std::memory_order_relaxed);
  // The exchange orders the lane's jobs; the link to the job before follows.
  Node* previous = queue.laneTail.exchange(node, std::memory_order_acq_rel);
  previous->laneNext.store(node, std::memory_order_release);
}

KovJobStation::PopResult KovJobStation::PopLane(Queue& queue, Node** ppCarrier, Node** ppRetired) {
  Node* placeholder = queue.laneHead.load(std::memory_order_acquire);
  for (unsigned backoff = 1;; backoff = std::min(2 * backoff, kMaxPopBackoff)) {
    // The placeholder may be unlinked by another taker meanwhile, but it is
    // not freed while this taker is inside the lane (Retire).
    Node* next = placeholder->laneNext.load(std::memory_order_acquire);
    if (!next) {
      return queue.laneTail.load(std::memory_order_acquire) == placeholder ? PopResult::Empty : PopResult::Linking;
    }
    // `next` stays in the lane as the new placeholder (an enterer may be
    // linking behind it); the taker moves its job out after it left the
    // lane. A failed swap reloads the head: another taker took that job.
    if (queue.laneHead.compare_exchange_weak(placeholder, next, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
      *ppCarrier = next;
      *ppRetired = placeholder;
      return PopResult::Job;
    }
    // Many takers at once: let the winner's line settle before the next try.
    for (unsigned i = 0; i < backoff; ++i) CpuRelax();
    placeholder = queue.laneHead.load(std::memory_order_acquire);
  }
}

void KovJobStation::ReleaseClaim(Queue& queue, Node* node) {
  // Acquire-release: the one that retires sees what the other did with it.
  if (node->claimsGone.fetch_add(1, std::memory_order_acq_rel) == 1) Retire(queue, node);
}

void KovJobStation::Retire(Queue& queue, Node* node) {
  // Takers that came into the lane before the record was unlinked may still
  // read its link: it is freed with its batch once they all left. A list
  // of the thread's own (mostly), so that retiring writes no shared line.
  Queue::Retired& list = queue.retired[QSynch::ReaderThreadNumber() % kRetiredSlots];
  Node* head = list.head.load(std::memory_order_relaxed);
  do {
    node->next = head;
  } while (!list.head.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
  // The count only paces the freeing, so it is no read-modify-write: an
  // increment lost to another thread of the same list delays a batch a
  // little, and two threads that both free one find the list taken.
  const uint32_t count = list.count.load(std::memory_order_relaxed) + 1;
  if (count < kRetiredBatch) {
    list.count.store(count, std::memory_order_relaxed);
    return;
  }
  list.count.store(0, std::memory_order_relaxed);
  Node* batch = list.head.exchange(nullptr, std::memory_order_acquire);
  if (!batch) return;
  queue.laneTakers.WaitForReaders();
  while (batch) {
    Node* next = batch->next;
    delete batch;
    batch = next;
  }
}

KovJobStation::Queue::~Queue() {
  delete laneHead.load(std::memory_order_relaxed);
  for (Retired& list : retired) {
    for (Node* node = list.head.load(std::memory_order_relaxed); node;) {
      Node* next = node->next;
      delete node;
      node = next;
    }
  }
}

HRESULT KovJobStation::Enter(KovJob* job, const std::u16string& queueName) {
  if (!job) return E_POINTER;
  Queue* queue = mpDefault;
  if (queueName != mDefaultQueue) {
    // A named queue may be unknown; the default queue always exists.
    KovStationHold lock(mLock);
    auto it = mQueues.find(queueName);
    if (it == mQueues.end()) return E_INVALIDARG;
    queue = &it->second;
  }
  // The record and the job's own reads are made outside any lock.
  auto node = std::make_unique<Node>();
  KovJobInfo& info = node->info;
  info.mpJob = job;
  if (FAILED(job->GetProjectId(&info.mProjectId))) info.mProjectId = 0;
  if (FAILED(job->GetUser(info.mUser))) info.mUser.clear();
  info.mpSlot = queue;
  for (;;) {
    // Inside the lane's read section before its way is read: a change of
    // way that comes now waits for this enterer (or this enterer sees it).
    const uint32_t section = queue->laneEnterers.Enter();
    if (queue->lane.load(std::memory_order_seq_cst)) {
      // Counted before it is linked, so before a worker can see it.
      queue->entered.fetch_add(1, std::memory_order_seq_cst);
      PushLane(*queue, node.release());
      queue->laneEnterers.Exit(section);
      // A worker counts itself a sleeper before it looks at the waiting
      // count one last time: either it sees this job or this enterer sees it.
      if (queue->idle.HasSleepers()) WakeOneFor(*queue);
      return S_OK;
    }
    queue->laneEnterers.Exit(section);
    {
      KovStationHold lock(mLock);
      // The queue became a lane meanwhile: its way is the lane's.
      if (queue->lane.load(std::memory_order_relaxed)) continue;
      info.mPriority = PriorityOfNoLock(*queue, job);
      info.mSequence = mNextSequence++;
      queue->entered.fetch_add(1, std::memory_order_seq_cst);
      LinkNoLock(*queue, node.release());
    }
    if (queue->idle.HasSleepers()) WakeOneFor(*queue);
    return S_OK;
  }
}

bool KovJobStation::MayRunNoLock(const KovJobInfo& info) const {
  if (mUserLimits.empty()) return true;
  auto limit = mUserLimits.find(info.mProjectId);
  if (limit == mUserLimits.end()) return true;
  auto running = mUserRunning.find(UserKey{info.mProjectId, info.mUser});
  return running == mUserRunning.end() || running->second < limit->second;
}

KovJobStation::Node* KovJobStation::UnlinkRunnableNoLock(Queue& queue) {
  if (WaitingOf(queue) == 0) return nullptr;
  for (auto level = queue.levels.begin(); level != queue.levels.end(); ++level) {
    Level& list = level->second;
    for (Node* node = list.head; node; node = node->next) {
      if (!MayRunNoLock(node->info)) continue;
      if (node->prev) {
        node->prev->next = node->next;
      } else {
        list.head = node->next;
      }
      if (node->next) {
        node->next->prev = node->prev;
      } else {
        list.tail = node->prev;
      }
      if (!list.head && queue.levels.size() > kKeptLevels) queue.levels.erase(level);
      return node;
    }
  }
  return nullptr;
}

void KovJobStation::WakeOneFor(Queue& queue) { queue.idle.WakeOneFor(WaitingOf(queue)); }

bool KovJobStation::Watch(const KovTask& worker, Queue& queue) {
  queue.idle.BeginWatch();
  // Bounded by time, not rounds: a pause lasts from a few to over a hundred
  // cycles, depending on the processor.
  const auto spinEnd = std::chrono::steady_clock::now() + kSpinTime;
  for (unsigned i = 1; WaitingOf(queue) == 0 && !worker.IsCanceled(); ++i) {
    CpuRelax();
    if (i % 32 == 0 && std::chrono::steady_clock::now() >= spinEnd) break;
  }
  queue.idle.EndWatch();
  return WaitingOf(queue) != 0;
}

bool KovJobStation::MustLeave(const WorkerTicket& ticket, const KovTask& worker, const Queue& queue) const {
  const bool current =
      ticket.generation == mGeneration.load(std::memory_order_acquire) && mStarted.load(std::memory_order_acquire);
  return !current || worker.IsCanceled() ||
         queue.workers.load(std::memory_order_relaxed) > queue.target.load(std::memory_order_relaxed);
}

KovJobStation::LaneResult KovJobStation::TakeFromLane(const WorkerTicket& ticket, const KovTask& worker, Queue& queue,
                                                      KovJobInfo* pInfo) {
  Node* carrier = nullptr;
  Node* retired = nullptr;
  for (int round = 0;; ++round) {
    {
      // Read inside the lane: Stop and a change of way wait for the takers
      // inside after they changed what is read here, so a worker that
      // passes these tests takes its job before they return.
      QSynch::ReadEpoch::ReadSection inside(queue.laneTakers);
      if (!queue.lane.load(std::memory_order_acquire)) return LaneResult::Empty;
      if (MustLeave(ticket, worker, queue)) return LaneResult::Leave;
      const PopResult popped = PopLane(queue, &carrier, &retired);
      if (popped == PopResult::Empty) return LaneResult::Empty;
      if (popped == PopResult::Job) {
        queue.taken.fetch_add(1, std::memory_order_release);
        break;
      }
    }
    // An enterer is between its exchange and its link: nobody can take the
    // jobs behind it, so wait for it, outside the lane (a retiring taker
    // waits for those inside), yielding if it was preempted.
    if (round < kLinkSpinRounds) {
      CpuRelax();
    } else {
      std::this_thread::yield();
    }
  }
  *pInfo = std::move(carrier->info);
  pInfo->mCounted = false;  // no limits while the queue is a lane
  ReleaseClaim(queue, carrier);
  ReleaseClaim(queue, retired);
  return LaneResult::Job;
}

KovJobStation::LaneResult KovJobStation::IdleOnLane(const WorkerTicket& ticket, const KovTask& worker, Queue& queue,
                                                    KovJobInfo* pInfo) {
  bool watched = false;
  for (;;) {
    const LaneResult taken = TakeFromLane(ticket, worker, queue, pInfo);
    if (taken != LaneResult::Empty) return taken;
    if (!queue.lane.load(std::memory_order_acquire)) return LaneResult::Empty;
    // Jobs often arrive in bursts: watch for one briefly before going to
    // sleep, so that the enterer need not wake this worker.
    if (!watched) {
      watched = true;
      if (Watch(worker, queue)) continue;
    }
    // Counted a sleeper before the last look: an enterer that links a job
    // after that look sees the sleeper and wakes it. The wake-ups of Stop,
    // of a change of way or target and of a cancel come after the change
    // they announce, so a look that misses the change comes before them.
    const uint32_t seen = queue.idle.PrepareSleep();
    if (WaitingOf(queue) != 0 || !queue.lane.load(std::memory_order_acquire) || MustLeave(ticket, worker, queue)) {
      queue.idle.CancelSleep();
      if (WaitingOf(queue) != 0 && queue.lane.load(std::memory_order_acquire)) {
        // A job is counted but was not there to take: another worker took
        // it, or its enterer has yet to link it. An enterer preempted there
        // holds up every idle worker; give it the processor.
        std::this_thread::yield();
        continue;
      }
      return LaneResult::Empty;  // decided under mLock
    }
    queue.idle.Sleep(seen);
    watched = false;
  }
}

KovJobStation::TakeResult KovJobStation::Take(const WorkerTicket& ticket, const KovTask& worker, KovJobInfo* pInfo) {
  if (!ticket.slot) return TakeResult::Leave;
  Queue& queue = *static_cast<Queue*>(ticket.slot);
  // A lane: its next job, or watching and sleeping on it, without mLock.
  if (queue.lane.load(std::memory_order_acquire) && IdleOnLane(ticket, worker, queue, pInfo) == LaneResult::Job) {
    return TakeResult::Job;
  }
  KovStationHold lock(mLock);
  bool watched = false;
  for (;;) {
    if (MustLeave(ticket, worker, queue)) {
      if (ticket.generation == mGeneration.load(std::memory_order_relaxed))
        queue.workers.fetch_sub(1, std::memory_order_relaxed);
      lock.Unlock();
      // A new job's wake-up may have come to this worker: pass it on.
      if (WaitingOf(queue) != 0) WakeOneFor(queue);
      return TakeResult::Leave;
    }
    if (queue.lane.load(std::memory_order_relaxed)) {
      lock.Unlock();
      if (IdleOnLane(ticket, worker, queue, pInfo) == LaneResult::Job) return TakeResult::Job;
      // Leaving, or no lane any more: decided afresh under the lock.
      lock.Lock();
      continue;
    }
    if (Node* node = UnlinkRunnableNoLock(queue)) {
      queue.taken.fetch_add(1, std::memory_order_release);
      const bool counted = !mUserLimits.empty() && mUserLimits.count(node->info.mProjectId) != 0;
      if (counted) ++mUserRunning[UserKey{node->info.mProjectId, node->info.mUser}];
      lock.Unlock();
      std::unique_ptr<Node> owned(node);
      *pInfo = std::move(node->info);
      pInfo->mCounted = counted;
      return TakeResult::Job;
    }
    if (!watched && WaitingOf(queue) == 0) {
      watched = true;
      lock.Unlock();
      (void)Watch(worker, queue);
      lock.Lock();
      continue;
    }
    // Sleep until a waker moves the count: one that comes between letting
    // mLock go and sleeping is not lost, as the count is read before this
    // worker counts itself a sleeper, and every waker that may wake it
    // (an enterer of the ordered queue, StepDone, a change of limits) takes
    // mLock first or, for a lane's enterer, looks at the sleepers after it
    // linked its job: this worker looks at the lane once more.
    const uint32_t seen = queue.idle.PrepareSleep();
    if (queue.lane.load(std::memory_order_relaxed) && WaitingOf(queue) != 0) {
      queue.idle.CancelSleep();
      continue;
    }
    lock.Unlock();
    queue.idle.Sleep(seen);
    lock.Lock();
    watched = false;
  }
}

void KovJobStation::StepDone(const KovJobInfo& info) {
  if (!info.mCounted) return;
  KovStationHold lock(mLock);
  auto it = mUserRunning.find(UserKey{info.mProjectId, info.mUser});
  if (it != mUserRunning.end() && --it->second == 0) mUserRunning.erase(it);
  WakeAllNoLock();  // the user's waiting jobs, in whichever queue
}

void KovJobStation::WorkDone(const KovJobInfo& info) {
  // Atomic: a worker hands a job on without taking a lock.
  if (info.mpSlot) static_cast<Queue*>(info.mpSlot)->done.fetch_add(1, std::memory_order_release);
}

void KovJobStation::Wake() {
  KovStationHold lock(mLock);
  WakeAllNoLock();
}

void KovJobStation::WakeAllNoLock() {
  for (auto& entry : mQueues) WakeAll(entry.second);
}

int32_t KovJobStation::GetLoad() const {
  int64_t load = 0;
  for (const Queue* queue = mpFirstQueue.load(std::memory_order_acquire); queue; queue = queue->nextQueue) {
    // Entered and not yet handed on; handed on read first, so a job is never
    // missed between the two reads.
    const uint64_t done = queue->done.load(std::memory_order_acquire);
    load += static_cast<int64_t>(queue->entered.load(std::memory_order_acquire) - done);
  }
  return static_cast<int32_t>(load);
}

int32_t KovJobStation::GetQueuedCount() const {
  int64_t queued = 0;
  for (const Queue* queue = mpFirstQueue.load(std::memory_order_acquire); queue; queue = queue->nextQueue)
    queued += WaitingOf(*queue);
  return static_cast<int32_t>(queued);
}

int32_t KovJobStation::GetRunningCount() const {
  int64_t running = 0;
  for (const Queue* queue = mpFirstQueue.load(std::memory_order_acquire); queue; queue = queue->nextQueue)
    running += RunningOf(*queue);
  return static_cast<int32_t>(running);
}

void KovJobStation::SetMaxUserExecutingJobs(int32_t projectId, uint32_t limit) {
  KovStationHold lock(mLock);
  if (limit == 0) {
    mUserLimits.erase(projectId);
  } else {
    mUserLimits[projectId] = limit;
  }
  UpdateWaysNoLock();
  WakeAllNoLock();
}

std::vector<KovJobStation::Node*> KovJobStation::DrainNoLock(Queue& queue) {
  std::vector<Node*> nodes;
  nodes.reserve(static_cast<size_t>(WaitingOf(queue)));
  for (auto& [key, list] : queue.levels) {
    for (Node* node = list.head; node;) {
      Node* next = node->next;
      nodes.push_back(node);
      node = next;
    }
  }
  queue.levels.clear();
  return nodes;
}

std::vector<KovJobStation::Node*> KovJobStation::DrainLaneNoLock(Queue& queue) {
  std::vector<Node*> nodes;
  Node* carrier = nullptr;
  Node* retired = nullptr;
  // No enterer or taker is inside the lane, so no link is missing.
  while (PopLane(queue, &carrier, &retired) == PopResult::Job) {
    auto node = std::make_unique<Node>();
    node->info = std::move(carrier->info);  // still waiting: the counts stay
    nodes.push_back(node.release());
    ReleaseClaim(queue, carrier);
    ReleaseClaim(queue, retired);
  }
  return nodes;
}

void KovJobStation::ToOrderedNoLock(Queue& queue) {
  // Enterers that saw the lane finish linking their jobs, and takers inside
  // it finish their take; the others see the change and take mLock, which
  // is held here.
  queue.lane.store(false, std::memory_order_seq_cst);
  queue.laneEnterers.WaitForReaders();
  queue.laneTakers.WaitForReaders();
  std::vector<Node*> nodes = DrainLaneNoLock(queue);
  // In the lane's order, now with the scheme's priorities.
  for (Node* node : nodes) {
    node->info.mPriority = PriorityOfNoLock(queue, node->info.mpJob);
    node->info.mSequence = mNextSequence++;
  }
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const Node* a, const Node* b) { return a->info.mPriority > b->info.mPriority; });
  for (Node* node : nodes) LinkNoLock(queue, node);
}

void KovJobStation::ToLaneNoLock(Queue& queue) {
  // No scheme orders the queue any more: its jobs go by arrival.
  std::vector<Node*> nodes = DrainNoLock(queue);
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const Node* a, const Node* b) { return a->info.mSequence < b->info.mSequence; });
  // Takers stay out until the lane is open (they read `lane` first).
  for (Node* node : nodes) {
    node->claimsGone.store(0, std::memory_order_relaxed);
    PushLane(queue, node);
  }
  // Enterers waiting for mLock see the lane once it is let go, and link
  // behind the jobs moved here.
  queue.lane.store(true, std::memory_order_seq_cst);
}

void KovJobStation::UpdateWaysNoLock() {
  for (auto& [name, queue] : mQueues) {
    const bool lane = !OrderedNoLock(queue);
    if (lane == queue.lane.load(std::memory_order_relaxed)) continue;
    if (lane) {
      ToLaneNoLock(queue);
    } else {
      ToOrderedNoLock(queue);
    }
    WakeAll(queue);  // its workers look again the other way
  }
}

void KovJobStation::SetSchemes(const KovJobScheme* scheme, const KovJobScheme* wareHouseScheme) {
  KovStationHold lock(mLock);
  mpScheme = scheme;
  mpWareHouseScheme = wareHouseScheme;
  UpdateWaysNoLock();
  for (auto& [name, queue] : mQueues) {
    if (queue.lane.load(std::memory_order_relaxed)) continue;
    std::vector<Node*> nodes = DrainNoLock(queue);
    for (Node* node : nodes) node->info.mPriority = PriorityOfNoLock(queue, node->info.mpJob);
    // Highest priority first, ties by arrival.
    std::stable_sort(nodes.begin(), nodes.end(), [](const Node* a, const Node* b) {
      if (a->info.mPriority != b->info.mPriority) return a->info.mPriority > b->info.mPriority;
      return a->info.mSequence < b->info.mSequence;
    });
    for (Node* node : nodes) LinkNoLock(queue, node);
  }
}

bool KovJobStation::SetThreadTarget(const std::u16string& queue, int threads) {
  KovStationHold lock(mLock);
  auto it = mQueues.find(queue);
  if (it == mQueues.end()) return false;
  it->second.target.store(std::max(0, threads), std::memory_order_relaxed);
  WakeAll(it->second);
  return true;
}

bool KovJobStation::GetThreadTarget(const std::u16string& queue, int* pThreads) const {
  KovStationHold lock(mLock);
  auto it = mQueues.find(queue);
  if (it == mQueues.end()) return false;
  *pThreads = it->second.target.load(std::memory_order_relaxed);
  return true;
}

double KovJobStation::LoadPerThread(const Queue& queue) {
  const double work = static_cast<double>(WaitingOf(queue) + RunningOf(queue));
  const int target = queue.target.load(std::memory_order_relaxed);
  if (target == 0) return work > 0 ? std::numeric_limits<double>::max() : 0.0;
  return work / target;
}

std::u16string KovJobStation::GrowMostLoaded(int count, int* pAdded) {
  *pAdded = 0;
  KovStationHold lock(mLock);
  Queue* best = nullptr;
  const std::u16string* bestName = nullptr;
  for (auto& [name, queue] : mQueues) {
    if (queue.target.load(std::memory_order_relaxed) >= queue.limits.maxThreads) continue;
    if (!best || LoadPerThread(queue) > LoadPerThread(*best)) {
      best = &queue;
      bestName = &name;
    }
  }
  if (!best || count <= 0) return {};
  const int target = best->target.load(std::memory_order_relaxed);
  *pAdded = std::min(count, best->limits.maxThreads - target);
  best->target.store(target + *pAdded, std::memory_order_relaxed);
  return *bestName;
}

std::u16string KovJobStation::ShrinkLeastLoaded(int count, int* pRemoved) {
  *pRemoved = 0;
  KovStationHold lock(mLock);
  Queue* best = nullptr;
  const std::u16string* bestName = nullptr;
  for (auto& [name, queue] : mQueues) {
    if (queue.target.load(std::memory_order_relaxed) <= queue.limits.minThreads) continue;
    if (!best || LoadPerThread(queue) < LoadPerThread(*best)) {
      best = &queue;
      bestName = &name;
    }
  }
  if (!best || count <= 0) return {};
  const int target = best->target.load(std::memory_order_relaxed);
  *pRemoved = std::min(count, target - best->limits.minThreads);
  best->target.store(target - *pRemoved, std::memory_order_relaxed);
  WakeAll(*best);
  return *bestName;
}

int KovJobStation::GetTotalThreadTarget() const {
  KovStationHold lock(mLock);
  int total = 0;
  for (const auto& entry : mQueues) total += entry.second.target.load(std::memory_order_relaxed);
  return total;
}

KovJobStation::ThreadLimits KovJobStation::GetTotalThreadLimits() const {
  KovStationHold lock(mLock);
  ThreadLimits total;
  for (const auto& entry : mQueues) {
    total.minThreads += entry.second.limits.minThreads;
    total.maxThreads += entry.second.limits.maxThreads;
    total.threads += entry.second.target.load(std::memory_order_relaxed);
  }
  return total;
}

bool KovJobStation::Start() {
  KovStationHold lock(mLock);
  if (mStarted.load(std::memory_order_relaxed)) return false;
  mStarted.store(true, std::memory_order_release);
  return true;
}

void KovJobStation::Stop() {
  KovStationHold lock(mLock);
  mStarted.store(false, std::memory_order_release);
  // Workers of the ended run leave and never count again.
  mGeneration.fetch_add(1, std::memory_order_acq_rel);
  for (auto& entry : mQueues) entry.second.workers.store(0, std::memory_order_relaxed);
  WakeAllNoLock();
  // A worker taking from a lane tests the run inside the lane: once the
  // takers inside each lane have left, no worker of the ended run takes
  // another job, so jobs entered after Stop stay queued.
  for (auto& entry : mQueues) entry.second.laneTakers.WaitForReaders();
}

bool KovJobStation::IsStarted() const { return mStarted.load(std::memory_order_acquire); }

std::vector<KovJobStation::WorkerTicket> KovJobStation::PlanWorkers() {
  KovStationHold lock(mLock);
  std::vector<WorkerTicket> plan;
  if (!mStarted.load(std::memory_order_relaxed)) return plan;
  const uint64_t generation = mGeneration.load(std::memory_order_relaxed);
  for (auto& [name, queue] : mQueues) {
    while (queue.workers.load(std::memory_order_relaxed) < queue.target.load(std::memory_order_relaxed)) {
      queue.workers.fetch_add(1, std::memory_order_relaxed);
      plan.push_back(WorkerTicket{name, generation, &queue});
    }
  }
  return plan;
}

void KovJobStation::WorkerNotMade(const WorkerTicket& ticket) {
  KovStationHold lock(mLock);
  if (ticket.generation != mGeneration.load(std::memory_order_relaxed) || !ticket.slot) return;
  static_cast<Queue*>(ticket.slot)->workers.fetch_sub(1, std::memory_order_relaxed);
}
