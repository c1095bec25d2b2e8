#include "KovHierarchicalQ.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <thread>

KovJobStation::KovHierarchicalQ(std::u16string defaultQueue, ThreadLimits limits)
    : mDefaultQueue(std::move(defaultQueue)) {
  Queue& queue = mQueues[mDefaultQueue];
  queue.limits = Sanitize(limits);
  queue.target = queue.limits.threads;
  mpDefault = &queue;
}

KovJobStation::~KovHierarchicalQ() {
  std::vector<Node*> left;
  {
    KovStationHold lock(mLock);
    for (auto& [name, queue] : mQueues) {
      std::vector<Node*> drained = DrainNoLock(queue);
      left.insert(left.end(), drained.begin(), drained.end());
    }
    mQueued = 0;
    mLoad.fetch_sub(static_cast<int32_t>(left.size()), std::memory_order_relaxed);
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
  it->second.limits = Sanitize(limits);
  it->second.target = it->second.limits.threads;
  it->second.warehouse = warehouse;
  return true;
}

bool KovJobStation::UpdateQueue(const std::u16string& name, ThreadLimits limits) {
  KovStationHold lock(mLock);
  auto it = mQueues.find(name);
  if (it == mQueues.end()) return false;
  it->second.limits = Sanitize(limits);
  it->second.target = it->second.limits.threads;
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

int32_t KovJobStation::PriorityOfNoLock(const Queue& queue, KovJob* job) const {
  const KovJobScheme* scheme = queue.warehouse && mpWareHouseScheme ? mpWareHouseScheme : mpScheme;
  return scheme ? scheme->PriorityOf(*job) : 0;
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
  ++queue.size;
  queue.pending.store(queue.size, std::memory_order_relaxed);
}

HRESULT KovJobStation::Enter(KovJob* job, const std::u16string& queueName) {
  if (!job) return E_POINTER;
  // The record and the job's own reads are made outside the station lock.
  auto node = std::make_unique<Node>();
  KovJobInfo& info = node->info;
  info.mpJob = job;
  info.mQueue = queueName;
  if (FAILED(job->GetProjectId(&info.mProjectId))) info.mProjectId = 0;
  if (FAILED(job->GetUser(info.mUser))) info.mUser.clear();
  // The default queue always exists: its jobs are counted in the load
  // before the lock (still before any worker can see them), which keeps the
  // contended counter out of the critical section. A named queue may be
  // unknown, so its job is counted only once it is linked.
  const bool toDefault = queueName == mDefaultQueue;
  if (toDefault) mLoad.fetch_add(1, std::memory_order_relaxed);
  Queue* queue = mpDefault;
  bool wake = false;
  {
    KovStationHold lock(mLock);
    if (!toDefault) {
      auto it = mQueues.find(queueName);
      if (it == mQueues.end()) return E_INVALIDARG;
      queue = &it->second;
      mLoad.fetch_add(1, std::memory_order_relaxed);
    }
    info.mpSlot = queue;
    info.mPriority = PriorityOfNoLock(*queue, job);
    info.mSequence = mNextSequence++;
    LinkNoLock(*queue, node.release());
    ++mQueued;
    wake = ClaimWakeNoLock(*queue);
  }
  if (wake) WakeOne(*queue);
  return S_OK;
}

bool KovJobStation::MayRunNoLock(const KovJobInfo& info) const {
  if (mUserLimits.empty()) return true;
  auto limit = mUserLimits.find(info.mProjectId);
  if (limit == mUserLimits.end()) return true;
  auto running = mUserRunning.find(UserKey{info.mProjectId, info.mUser});
  return running == mUserRunning.end() || running->second < limit->second;
}

KovJobStation::Node* KovJobStation::UnlinkRunnableNoLock(Queue& queue) {
  if (queue.size == 0) return nullptr;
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
      --queue.size;
      queue.pending.store(queue.size, std::memory_order_relaxed);
      if (!list.head && queue.levels.size() > kKeptLevels) queue.levels.erase(level);
      return node;
    }
  }
  return nullptr;
}

bool KovJobStation::ClaimWakeNoLock(Queue& queue) {
  if (queue.sleepers <= queue.waking) return false;
  // Workers watching for work, and those already woken, take the first jobs
  // without a wake-up; a sleeper is woken only for the jobs beyond them.
  if (queue.size <= static_cast<size_t>(queue.spinners + queue.waking)) return false;
  ++queue.waking;
  return true;
}

void KovJobStation::WakeOne(Queue& queue) {
  queue.wakeups.fetch_add(1, std::memory_order_release);
  KovStationLock::WakeWord(queue.wakeups, 1);
}

void KovJobStation::WakeAll(Queue& queue) {
  queue.wakeups.fetch_add(1, std::memory_order_release);
  KovStationLock::WakeWord(queue.wakeups, std::numeric_limits<int>::max());
}

KovJobStation::TakeResult KovJobStation::Take(const WorkerTicket& ticket, const KovTask& worker, KovJobInfo* pInfo) {
  if (!ticket.slot) return TakeResult::Leave;
  Queue& queue = *static_cast<Queue*>(ticket.slot);
  KovStationHold lock(mLock);
  bool spun = false;
  for (;;) {
    const bool current = ticket.generation == mGeneration && mStarted;
    if (!current || worker.IsCanceled() || queue.workers > queue.target) {
      if (ticket.generation == mGeneration) --queue.workers;
      // A new job's wake-up may have come to this worker: pass it on.
      const bool wake = queue.size != 0 && ClaimWakeNoLock(queue);
      lock.Unlock();
      if (wake) WakeOne(queue);
      return TakeResult::Leave;
    }
    if (Node* node = UnlinkRunnableNoLock(queue)) {
      --mQueued;
      const bool counted = !mUserLimits.empty() && mUserLimits.count(node->info.mProjectId) != 0;
      if (counted) ++mUserRunning[UserKey{node->info.mProjectId, node->info.mUser}];
      lock.Unlock();
      // Counted as running once the lock is let go: only this worker lowers
      // the counts again (WorkDone), so they never go below zero; the load
      // did not change, as the job only moved from queued to running.
      mRunning.fetch_add(1, std::memory_order_relaxed);
      queue.running.fetch_add(1, std::memory_order_relaxed);
      std::unique_ptr<Node> owned(node);
      *pInfo = std::move(node->info);
      pInfo->mCounted = counted;
      return TakeResult::Job;
    }
    if (!spun && queue.size == 0) {
      // Jobs often arrive in bursts: watch for one briefly before going to
      // sleep, so that the enterer need not wake this worker.
      spun = true;
      ++queue.spinners;
      lock.Unlock();
      for (int i = 0; i < kSpinRounds; ++i) {
        if (queue.pending.load(std::memory_order_relaxed) != 0 || worker.IsCanceled()) break;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
      }
      lock.Lock();
      --queue.spinners;
      continue;
    }
    // Sleep until a waker moves the count: one that comes between letting
    // mLock go and sleeping is not lost, as the count is read under mLock,
    // before any waker that counted this sleeper moves it.
    ++queue.sleepers;
    const uint32_t seen = queue.wakeups.load(std::memory_order_acquire);
    lock.Unlock();
    KovStationLock::WaitWhile(queue.wakeups, seen);
    lock.Lock();
    --queue.sleepers;
    if (queue.waking > 0) --queue.waking;
    spun = false;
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
  // Atomic: a worker hands a job on without taking the station lock.
  mRunning.fetch_sub(1, std::memory_order_relaxed);
  mLoad.fetch_sub(1, std::memory_order_relaxed);
  if (info.mpSlot) static_cast<Queue*>(info.mpSlot)->running.fetch_sub(1, std::memory_order_relaxed);
}

void KovJobStation::Wake() {
  KovStationHold lock(mLock);
  WakeAllNoLock();
}

void KovJobStation::WakeAllNoLock() {
  for (auto& entry : mQueues) WakeAll(entry.second);
}

int32_t KovJobStation::GetLoad() const { return mLoad.load(std::memory_order_relaxed); }

int32_t KovJobStation::GetQueuedCount() const {
  KovStationHold lock(mLock);
  return mQueued;
}

int32_t KovJobStation::GetRunningCount() const { return mRunning.load(std::memory_order_relaxed); }

void KovJobStation::SetMaxUserExecutingJobs(int32_t projectId, uint32_t limit) {
  KovStationHold lock(mLock);
  if (limit == 0) {
    mUserLimits.erase(projectId);
  } else {
    mUserLimits[projectId] = limit;
  }
  WakeAllNoLock();
}

std::vector<KovJobStation::Node*> KovJobStation::DrainNoLock(Queue& queue) {
  std::vector<Node*> nodes;
  nodes.reserve(queue.size);
  for (auto& [key, list] : queue.levels) {
    for (Node* node = list.head; node;) {
      Node* next = node->next;
      nodes.push_back(node);
      node = next;
    }
  }
  queue.levels.clear();
  queue.size = 0;
  queue.pending.store(0, std::memory_order_relaxed);
  return nodes;
}

void KovJobStation::SetSchemes(const KovJobScheme* scheme, const KovJobScheme* wareHouseScheme) {
  KovStationHold lock(mLock);
  mpScheme = scheme;
  mpWareHouseScheme = wareHouseScheme;
  for (auto& [name, queue] : mQueues) {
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
  it->second.target = std::max(0, threads);
  WakeAll(it->second);
  return true;
}

bool KovJobStation::GetThreadTarget(const std::u16string& queue, int* pThreads) const {
  KovStationHold lock(mLock);
  auto it = mQueues.find(queue);
  if (it == mQueues.end()) return false;
  *pThreads = it->second.target;
  return true;
}

double KovJobStation::LoadPerThread(const Queue& queue) {
  const double work = static_cast<double>(queue.size) + queue.running.load(std::memory_order_relaxed);
  if (queue.target == 0) return work > 0 ? std::numeric_limits<double>::max() : 0.0;
  return work / queue.target;
}

std::u16string KovJobStation::GrowMostLoaded(int count, int* pAdded) {
  *pAdded = 0;
  KovStationHold lock(mLock);
  Queue* best = nullptr;
  const std::u16string* bestName = nullptr;
  for (auto& [name, queue] : mQueues) {
    if (queue.target >= queue.limits.maxThreads) continue;
    if (!best || LoadPerThread(queue) > LoadPerThread(*best)) {
      best = &queue;
      bestName = &name;
    }
  }
  if (!best || count <= 0) return {};
  *pAdded = std::min(count, best->limits.maxThreads - best->target);
  best->target += *pAdded;
  return *bestName;
}

std::u16string KovJobStation::ShrinkLeastLoaded(int count, int* pRemoved) {
  *pRemoved = 0;
  KovStationHold lock(mLock);
  Queue* best = nullptr;
  const std::u16string* bestName = nullptr;
  for (auto& [name, queue] : mQueues) {
    if (queue.target <= queue.limits.minThreads) continue;
    if (!best || LoadPerThread(queue) < LoadPerThread(*best)) {
      best = &queue;
      bestName = &name;
    }
  }
  if (!best || count <= 0) return {};
  *pRemoved = std::min(count, best->target - best->limits.minThreads);
  best->target -= *pRemoved;
  WakeAll(*best);
  return *bestName;
}

int KovJobStation::GetTotalThreadTarget() const {
  KovStationHold lock(mLock);
  int total = 0;
  for (const auto& entry : mQueues) total += entry.second.target;
  return total;
}

KovJobStation::ThreadLimits KovJobStation::GetTotalThreadLimits() const {
  KovStationHold lock(mLock);
  ThreadLimits total;
  for (const auto& entry : mQueues) {
    total.minThreads += entry.second.limits.minThreads;
    total.maxThreads += entry.second.limits.maxThreads;
    total.threads += entry.second.target;
  }
  return total;
}

bool KovJobStation::Start() {
  KovStationHold lock(mLock);
  if (mStarted) return false;
  mStarted = true;
  return true;
}

void KovJobStation::Stop() {
  KovStationHold lock(mLock);
  mStarted = false;
  ++mGeneration;  // workers of the ended run leave and never count again
  for (auto& entry : mQueues) entry.second.workers = 0;
  WakeAllNoLock();
}

bool KovJobStation::IsStarted() const {
  KovStationHold lock(mLock);
  return mStarted;
}

std::vector<KovJobStation::WorkerTicket> KovJobStation::PlanWorkers() {
  KovStationHold lock(mLock);
  std::vector<WorkerTicket> plan;
  if (!mStarted) return plan;
  for (auto& [name, queue] : mQueues) {
    while (queue.workers < queue.target) {
      ++queue.workers;
      plan.push_back(WorkerTicket{name, mGeneration, &queue});
    }
  }
  return plan;
}

void KovJobStation::WorkerNotMade(const WorkerTicket& ticket) {
  KovStationHold lock(mLock);
  if (ticket.generation != mGeneration || !ticket.slot) return;
  --static_cast<Queue*>(ticket.slot)->workers;
}
