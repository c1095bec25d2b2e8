#include "KovHierarchicalQ.h"

#include <algorithm>
#include <limits>

KovJobStation::KovHierarchicalQ(std::u16string defaultQueue, ThreadLimits limits)
    : mDefaultQueue(std::move(defaultQueue)) {
  Queue& queue = mQueues[mDefaultQueue];
  queue.limits = Sanitize(limits);
  queue.target = queue.limits.threads;
}

KovJobStation::~KovHierarchicalQ() {
  std::vector<KovJob*> left;
  {
    std::lock_guard lock(mMutex);
    for (auto& [name, queue] : mQueues) {
      for (auto& [key, info] : queue.jobs) left.push_back(info.mpJob);
      queue.jobs.clear();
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
  mWake.notify_all();  // surplus workers leave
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
  auto it = mQueues.find(queueName);
  if (it == mQueues.end()) return E_INVALIDARG;
  info.mPriority = PriorityOfNoLock(it->second, job);
  info.mSequence = mNextSequence++;
  it->second.jobs.emplace(OrderKey{-info.mPriority, info.mSequence}, std::move(info));
  ++mQueued;
  mWake.notify_all();
  return S_OK;
}

bool KovJobStation::MayRunNoLock(const KovJobInfo& info) const {
  auto limit = mUserLimits.find(info.mProjectId);
  if (limit == mUserLimits.end()) return true;
  auto running = mUserRunning.find(UserKey{info.mProjectId, info.mUser});
  return running == mUserRunning.end() || running->second < limit->second;
}

KovJobStation::TakeResult KovJobStation::Take(const WorkerTicket& ticket, const KovTask& worker, KovJobInfo* pInfo) {
  std::unique_lock lock(mMutex);
  for (;;) {
    auto qit = mQueues.find(ticket.queue);
    const bool current = ticket.generation == mGeneration && mStarted;
    if (qit == mQueues.end() || !current || worker.IsCanceled()) {
      if (qit != mQueues.end() && ticket.generation == mGeneration) --qit->second.workers;
      return TakeResult::Leave;
    }
    Queue& queue = qit->second;
    if (queue.workers > queue.target) {
      --queue.workers;
      return TakeResult::Leave;
    }
    for (auto it = queue.jobs.begin(); it != queue.jobs.end(); ++it) {
      if (!MayRunNoLock(it->second)) continue;
      *pInfo = std::move(it->second);
      queue.jobs.erase(it);
      --mQueued;
      ++mRunning;
      ++queue.running;
      ++mUserRunning[UserKey{pInfo->mProjectId, pInfo->mUser}];
      return TakeResult::Job;
    }
    mWake.wait(lock);
  }
}

void KovJobStation::StepDone(const KovJobInfo& info) {
  std::lock_guard lock(mMutex);
  auto it = mUserRunning.find(UserKey{info.mProjectId, info.mUser});
  if (it != mUserRunning.end() && --it->second == 0) mUserRunning.erase(it);
  mWake.notify_all();
}

void KovJobStation::WorkDone(const KovJobInfo& info) {
  std::lock_guard lock(mMutex);
  --mRunning;
  auto it = mQueues.find(info.mQueue);
  if (it != mQueues.end()) --it->second.running;
}

void KovJobStation::Wake() {
  std::lock_guard lock(mMutex);
  mWake.notify_all();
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
  mWake.notify_all();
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
  mWake.notify_all();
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
  const double work = static_cast<double>(queue.jobs.size()) + queue.running;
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
  mWake.notify_all();
  return *bestName;
}

int KovJobStation::GetTotalThreadTarget() const {
  std::lock_guard lock(mMutex);
  int total = 0;
  for (const auto& entry : mQueues) total += entry.second.target;
  return total;
}

void KovJobStation::Start() {
  std::lock_guard lock(mMutex);
  mStarted = true;
}

void KovJobStation::Stop() {
  std::lock_guard lock(mMutex);
  mStarted = false;
  ++mGeneration;  // workers of the ended run leave and never count again
  for (auto& entry : mQueues) entry.second.workers = 0;
  mWake.notify_all();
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
      plan.push_back(WorkerTicket{name, mGeneration});
    }
  }
  return plan;
}

void KovJobStation::WorkerNotMade(const WorkerTicket& ticket) {
  std::lock_guard lock(mMutex);
  if (ticket.generation != mGeneration) return;
  auto it = mQueues.find(ticket.queue);
  if (it != mQueues.end()) --it->second.workers;
}
