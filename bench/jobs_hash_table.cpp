// The job hash table under a find/add/remove mix from 1, 4 and 16 threads,
// side by side with oneTBB's concurrent_hash_map and with a
// std::unordered_map behind one std::shared_mutex, all holding the same
// jobs and taking and giving back the same job references.
//
// Each iteration of a thread is eight finds of random preloaded jobs (the
// finder takes a reference and gives it back) and one add and one remove of
// a job of the thread's own: an 80/10/10 mix over 2^16 preloaded jobs.

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "KovJob.h"
#include "frame/QKovJobExecInitializer.h"
#include "jobs/KovHashTable.h"

#if defined(KOV_HAVE_TBB)
#include <oneapi/tbb/concurrent_hash_map.h>
#endif

namespace {

constexpr int kBits = 16;
constexpr int32_t kPreloaded = 1 << kBits;
constexpr int kMaxThreads = 16;
constexpr int kChurnPerThread = 64;
constexpr int kFindsPerIteration = 8;

// The jobs every container holds: the preloaded ones and each thread's own.
struct Jobs {
  Jobs() {
    KovJobPlan plan;
    plan.type = 2;
    for (int32_t i = 0; i < kPreloaded + kMaxThreads * kChurnPerThread; ++i) all.push_back(KovJob::Create(i, plan));
  }
  ~Jobs() {
    for (KovJob* job : all) job->Release();
  }
  KovJob* Churn(int thread, int i) const { return all[kPreloaded + thread * kChurnPerThread + i]; }
  std::vector<KovJob*> all;
};

const Jobs& GetJobs() {
  static Jobs sJobs;
  return sJobs;
}

struct Random {
  explicit Random(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint32_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint32_t>(s);
  }
  uint64_t s;
};

// Runs the mix on one thread against the container in `holder` (Find, Add,
// Remove). Thread 0 fills the holder before the loop and empties it after;
// the loop starts and ends with every thread at a barrier, so the holder is
// read inside the loop only.
template <class Ops>
void RunMix(benchmark::State& state, const std::unique_ptr<Ops>& holder) {
  const Jobs& jobs = GetJobs();
  Random random(state.thread_index() + 1);
  int next = 0;
  for (auto _ : state) {
    Ops& ops = *holder;
    for (int f = 0; f < kFindsPerIteration; ++f) {
      KovJob* job = ops.Find(static_cast<int32_t>(random.Next() & (kPreloaded - 1)));
      benchmark::DoNotOptimize(job);
      if (job) job->Release();
    }
    KovJob* own = jobs.Churn(state.thread_index(), next);
    next = (next + 1) % kChurnPerThread;
    ops.Add(own);
    ops.Remove(own->GetId());
  }
  state.SetItemsProcessed(state.iterations() * (kFindsPerIteration + 2));
}

// ---- The system's table ----------------------------------------------------

struct KovTableOps {
  KovTableOps() : table((1u << kBits) - 1, kBits, 0) {
    for (int32_t i = 0; i < kPreloaded; ++i) (void)table.Add(GetJobs().all[i], i);
  }
  KovJob* Find(int32_t key) { return table.Find(key); }
  void Add(KovJob* job) { (void)table.Add(job, job->GetId()); }
  void Remove(int32_t key) { (void)table.Remove(key); }
  KovHashTable table;
};

void BM_KovHashTableMix(benchmark::State& state) {
  static std::unique_ptr<KovTableOps> sOps;
  if (state.thread_index() == 0) sOps = std::make_unique<KovTableOps>();
  RunMix(state, sOps);
  if (state.thread_index() == 0) sOps.reset();
}
BENCHMARK(BM_KovHashTableMix)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// ---- oneTBB concurrent_hash_map --------------------------------------------

#if defined(KOV_HAVE_TBB)
struct TbbOps {
  using Map = tbb::concurrent_hash_map<int32_t, KovJob*>;
  TbbOps() : map(kPreloaded) {
    for (int32_t i = 0; i < kPreloaded; ++i) Add(GetJobs().all[i]);
  }
  KovJob* Find(int32_t key) {
    Map::const_accessor a;
    if (!map.find(a, key)) return nullptr;
    a->second->AddRef();
    return a->second;
  }
  void Add(KovJob* job) {
    Map::accessor a;
    if (map.insert(a, job->GetId())) {
      a->second = job;
      job->AddRef();
    }
  }
  void Remove(int32_t key) {
    Map::accessor a;
    if (!map.find(a, key)) return;
    KovJob* job = a->second;
    map.erase(a);
    job->Release();
  }
  Map map;
};

void BM_TbbConcurrentHashMapMix(benchmark::State& state) {
  static std::unique_ptr<TbbOps> sOps;
  if (state.thread_index() == 0) sOps = std::make_unique<TbbOps>();
  RunMix(state, sOps);
  if (state.thread_index() == 0) sOps.reset();
}
BENCHMARK(BM_TbbConcurrentHashMapMix)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
#endif

// ---- std::unordered_map behind one std::shared_mutex -------------------------

struct SharedMutexMapOps {
  SharedMutexMapOps() {
    map.reserve(kPreloaded * 2);
    for (int32_t i = 0; i < kPreloaded; ++i) Add(GetJobs().all[i]);
  }
  KovJob* Find(int32_t key) {
    std::shared_lock<std::shared_mutex> lock(mutex);
    auto it = map.find(key);
    if (it == map.end()) return nullptr;
    it->second->AddRef();
    return it->second;
  }
  void Add(KovJob* job) {
    std::unique_lock<std::shared_mutex> lock(mutex);
    if (map.emplace(job->GetId(), job).second) job->AddRef();
  }
  void Remove(int32_t key) {
    KovJob* job = nullptr;
    {
      std::unique_lock<std::shared_mutex> lock(mutex);
      auto it = map.find(key);
      if (it == map.end()) return;
      job = it->second;
      map.erase(it);
    }
    job->Release();
  }
  std::shared_mutex mutex;
  std::unordered_map<int32_t, KovJob*> map;
};

void BM_SharedMutexUnorderedMapMix(benchmark::State& state) {
  static std::unique_ptr<SharedMutexMapOps> sOps;
  if (state.thread_index() == 0) sOps = std::make_unique<SharedMutexMapOps>();
  RunMix(state, sOps);
  if (state.thread_index() == 0) sOps.reset();
}
BENCHMARK(BM_SharedMutexUnorderedMapMix)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QKovJobExec::Initializer init;  // the table logs through the module's routers
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
