#include "KovHierarchicalQ.h"

#include <algorithm>
#include <limits>
#include <thread>

KovJobStation::KovHierarchicalQ(std::u16string defaultQueue, ThreadLimits limits)
    : mDefaultQueue(std::move(defaultQueue)) {
  Queue& queue = mQueues[mDefaultQueue];
  queue.limits = Sanitize(limits);
  queue.target = queue.limits.threads;
  mpDefault = &queue;
}

KovJobStation::~KovHierarchicalQ() {
  std::vector<KovJob*> left;
  {
    std::lock_guard lock(mMutex);
    for (auto& [name, queue] : mQueues) {
      for (auto& [key, info] : queue.jobs) left.push_back(info.mpJob);
      queue.jobs.clear();
      queue.pending.store(0, std::memory_order_relaxed);
    }
    mQueued = 0;
  }
  for (KovJob* job : left) job->Release();
}

KovJobStation::ThreadLimits KovJobStation::Sanitize(ThreadLimits limits) {
  limits.minThreads = std::max(0, limits.minThreads);
  limits.maxThreads = std::max(limits.minThreads, limits.maxThreads);
  limits.threads = std::clamp(limits.threads, limits.minThreads, limits.maxThreads);
  return limits;
}

bool KovJobStation::AddQueue(const std::u16string& name, ThreadLimits limits, bool warehouse) {
  std::lock_guard lock(mMutex);
  auto [it, added] = mQueues.try_emplace(name);
  if (!added) return false;
  it->second.limits = Sanitize(limits);
  it->second.target = it->second.limits.threads;
  it->second.warehouse = warehouse;
  return true;
}

bool KovJobStation::UpdateQueue(const std::u16string& name, ThreadLimits limits) {
  std::lock_guard lock(mMutex);
  auto it = mQueues.find(name);
  if (it == mQueues.end()) return false;
  it->second.limits = Sanitize(limits);
  it->second.target = it->second.limits.threads;
  it->second.wake.notify_all();  // surplus workers leave
  return true;
}

bool KovJobStation::HasQueue(const std::u16string& name) const {
  std::lock_guard lock(mMutex);
  return mQueues.count(name) != 0;
}

std::vector<std::u16string> KovJobStation::GetQueueNames() const {
  std::lock_guard lock(mMutex);
  std::vector<std::u16string> names;
  for (const auto& entry : mQueues) names.push_back(entry.first);
  return names;
}

int32_t KovJobStation::PriorityOfNoLock(const Queue& queue, KovJob* job) const {
  const KovJobScheme* scheme = queue.warehouse && mpWareHouseScheme ? mpWareHouseScheme : mpScheme;
  return scheme ? scheme->PriorityOf(*job) : 0;
}

HRESULT KovJobStation::Enter(KovJob* job, const std::u16string& queueName) {
  if (!job) return E_POINTER;
  KovJobInfo info;
  info.mpJob = job;
  info.mQueue = queueName;
  // The job's own reads happen outside the station lock.
  if (FAILED(job->GetProjectId(&info.mProjectId))) info.mProjectId = 0;
  if (FAILED(job->GetUser(info.mUser))) info.mUser.clear();
  std::lock_guard lock(mMutex);
  Queue* queue = mpDefault;
  if (queueName != mDefaultQueue) {
    auto it = mQueues.find(queueName);
    if (it == mQueues.end()) return E_INVALIDARG;
    queue = &it->second;
  }
  info.mpSlot = queue;
  info.mPriority = PriorityOfNoLock(*queue, job);
  info.mSequence = mNextSequence++;
  queue->jobs.emplace(OrderKey{-info.mPriority, info.mSequence}, std::move(info));
  queue->pending.store(queue->jobs.size(), std::memory_order_relaxed);
  ++mQueued;
  if (queue->sleepers > 0) queue->wake.notify_one();
  return S_OK;
}

bool KovJobStation::MayRunNoLock(const KovJobInfo& info) const {
  if (mUserLimits.empty()) return true;
  auto limit = mUserLimits.find(info.mProjectId);
  if (limit == mUserLimits.end()) return true;
  auto running = mUserRunning.find(UserKey{info.mProjectId, info.mUser});
  return running == mUserRunning.end() || running->second < limit->second;
}

KovJobStation::TakeResult KovJobStation::Take(const WorkerTicket& ticket, const KovTask& worker, KovJobInfo* pInfo) {
  std::unique_lock lock(mMutex);
  if (!ticket.slot) return TakeResult::Leave;
  Queue& queue = *static_cast<Queue*>(ticket.slot);
  bool spun = false;
  for (;;) {
    const bool current = ticket.generation == mGeneration && mStarted;
    if (!current || worker.IsCanceled() || queue.workers > queue.target) {
      if (ticket.generation == mGeneration) --queue.workers;
      // A new job's wake-up may have come to this worker: pass it on.
      if (!queue.jobs.empty()) queue.wake.notify_one();
      return TakeResult::Leave;
    }
    for (auto it = queue.jobs.begin(); it != queue.jobs.end(); ++it) {
      if (!MayRunNoLock(it->second)) continue;
      *pInfo = std::move(it->second);
      queue.jobs.erase(it);
      queue.pending.store(queue.jobs.size(), std::memory_order_relaxed);
      --mQueued;
      ++mRunning;
      ++queue.running;
      if (mUserLimits.count(pInfo->mProjectId) != 0) {
        ++mUserRunning[UserKey{pInfo->mProjectId, pInfo->mUser}];
        pInfo->mCounted = true;
      }
      return TakeResult::Job;
    }
    if (!spun && queue.jobs.empty()) {
      // Jobs often arrive in bursts: watch for one briefly before going to
      // sleep, so that the enterer need not wake this worker.
      spun = true;
      lock.unlock();
      for (int i = 0; i < kSpinRounds; ++i) {
        if (queue.pending.load(std::memory_order_relaxed) != 0 || worker.IsCanceled()) break;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
      }
      lock.lock();
      continue;
    }
    ++queue.sleepers;
    queue.wake.wait(lock);
    --queue.sleepers;
  }
}

void KovJobStation::StepDone(const KovJobInfo& info) {
  if (!info.mCounted) return;
  std::lock_guard lock(mMutex);
  auto it = mUserRunning.find(UserKey{info.mProjectId, info.mUser});
  if (it != mUserRunning.end() && --it->second == 0) mUserRunning.erase(it);
  WakeAllNoLock();  // the user's waiting jobs, in whichever queue
}

void KovJobStation::WorkDone(const KovJobInfo& info) {
  // Atomic: a worker hands a job on without taking the station lock.
  mRunning.fetch_sub(1, std::memory_order_relaxed);
  if (info.mpSlot) static_cast<Queue*>(info.mpSlot)->running.fetch_sub(1, std::memory_order_relaxed);
}

void KovJobStation::Wake() {
  std::lock_guard lock(mMutex);
  WakeAllNoLock();
}

void KovJobStation::WakeAllNoLock() {
  for (auto& entry : mQueues) entry.second.wake.notify_all();
}

int32_t KovJobStation::GetLoad() const {
  std::lock_guard lock(mMutex);
  return mQueued + mRunning;
}

int32_t KovJobStation::GetQueuedCount() const {
  std::lock_guard lock(mMutex);
  return mQueued;
}

int32_t KovJobStation::GetRunningCount() const {
  std::lock_guard lock(mMutex);
  return mRunning;
}

void KovJobStation::SetMaxUserExecutingJobs(int32_t projectId, uint32_t limit) {
  std::lock_guard lock(mMutex);
  if (limit == 0) {
    mUserLimits.erase(projectId);
  } else {
    mUserLimits[projectId] = limit;
  }
  WakeAllNoLock();
}

void KovJobStation::SetSchemes(const KovJobScheme* scheme, const KovJobScheme* wareHouseScheme) {
  std::lock_guard lock(mMutex);
  mpScheme = scheme;
  mpWareHouseScheme = wareHouseScheme;
  for (auto& [name, queue] : mQueues) {
    std::map<OrderKey, KovJobInfo> reordered;
    for (auto& [key, info] : queue.jobs) {
      info.mPriority = PriorityOfNoLock(queue, info.mpJob);
      reordered.emplace(OrderKey{-info.mPriority, info.mSequence}, std::move(info));
    }
    queue.jobs.swap(reordered);
  }
}

bool KovJobStation::SetThreadTarget(const std::u16string& queue, int threads) {
  std::lock_guard lock(mMutex);
  auto it = mQueues.find(queue);
  if (it == mQueues.end()) return false;
  it->second.target = std::max(0, threads);
  it->second.wake.notify_all();
  return true;
}

bool KovJobStation::GetThreadTarget(const std::u16string& queue, int* pThreads) const {
  std::lock_guard lock(mMutex);
  auto it = mQueues.find(queue);
  if (it == mQueues.end()) return false;
  *pThreads = it->second.target;
  return true;
}

double KovJobStation::LoadPerThread(const Queue& queue) {
  const double work = static_cast<double>(queue.jobs.size()) + queue.running.load(std::memory_order_relaxed);
  if (queue.target == 0) return work > 0 ? std::numeric_limits<double>::max() : 0.0;
  return work / queue.target;
}

std::u16string KovJobStation::GrowMostLoaded(int count, int* pAdded) {
  *pAdded = 0;
  std::lock_guard lock(mMutex);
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
  std::lock_guard lock(mMutex);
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
  best->wake.notify_all();
  return *bestName;
}

int KovJobStation::GetTotalThreadTarget() const {
  std::lock_guard lock(mMutex);
  int total = 0;
  for (const auto& entry : mQueues) total += entry.second.target;
  return total;
}

bool KovJobStation::Start() {
  std::lock_guard lock(mMutex);
  if (mStarted) return false;
  mStarted = true;
  return true;
}

void KovJobStation::Stop() {
  std::lock_guard lock(mMutex);
  mStarted = false;
  ++mGeneration;  // workers of the ended run leave and never count again
  for (auto& entry : mQueues) entry.second.workers = 0;
  WakeAllNoLock();
}

bool KovJobStation::IsStarted() const {
  std::lock_guard lock(mMutex);
  return mStarted;
}

std::vector<KovJobStation::WorkerTicket> KovJobStation::PlanWorkers() {
  std::lock_guard lock(mMutex);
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
  std::lock_guard lock(mMutex);
  if (ticket.generation != mGeneration || !ticket.slot) return;
  --static_cast<Queue*>(ticket.slot)->workers;
}
