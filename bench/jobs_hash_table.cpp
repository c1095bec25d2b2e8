// The job hash table under a find/add/remove mix from several threads, side
// by side with oneTBB's concurrent_hash_map, a plain table with one mutex per
// bucket, and a std::unordered_map behind one std::shared_mutex, all holding
// the same jobs and taking and giving back the same job references.
//
// The shared mix (BM_*SharedMix) is the workload of a server: every thread
// finds, adds and removes random keys of one shared range of 2^16 ids, 90 %
// finds, 5 % adds and 5 % removes. Adds and removes of random keys keep the
// table about half full, so about half of the finds miss, and the adds and
// removes of different threads meet on the same buckets.
//
// The older own-key mix (BM_*Mix) is kept for comparison with earlier
// figures: eight finds of random preloaded jobs, all hitting, and one add and
// one remove of a job of the thread's own (80/10/10). It flatters a table:
// no two threads ever write the same bucket.

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "QJob/KovJob.h"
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
  explicit KovTableOps(int /*empty*/) : table((1u << kBits) - 1, kBits, 0) {}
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
  explicit TbbOps(int /*empty*/) : map(kPreloaded) {}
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

// ---- The shared mix: 90/5/5 over 2^16 shared keys, half the finds missing ----

constexpr int32_t kSharedKeys = 1 << kBits;
constexpr int kOpsPerIteration = 20;  // 18 finds, 1 add, 1 remove

// One job per key of the shared range; the containers hold the jobs of the
// keys that are present. Each job's id is its key.
struct SharedJobs {
  SharedJobs() {
    KovJobPlan plan;
    plan.type = 2;
    for (int32_t i = 0; i < kSharedKeys; ++i) all.push_back(KovJob::Create(i, plan));
  }
  ~SharedJobs() {
    for (KovJob* job : all) job->Release();
  }
  std::vector<KovJob*> all;
};

const SharedJobs& GetSharedJobs() {
  static SharedJobs sJobs;
  return sJobs;
}

// Fills a container with every second key (the steady state of random adds
// and removes at equal rates is a half-full range).
template <class Ops>
void PreloadHalf(Ops& ops) {
  const SharedJobs& jobs = GetSharedJobs();
  for (int32_t i = 0; i < kSharedKeys; i += 2) ops.Add(jobs.all[i]);
}

// Runs the shared mix on one thread: per iteration 18 finds, one add and one
// remove, each of a random key of the shared range, the add and the remove
// placed among the finds. A found job's reference is given back at once.
template <class Ops>
void RunSharedMix(benchmark::State& state, const std::unique_ptr<Ops>& holder) {
  const SharedJobs& jobs = GetSharedJobs();
  Random random(state.thread_index() + 101);
  int64_t hits = 0;
  int64_t finds = 0;
  for (auto _ : state) {
    Ops& ops = *holder;
    for (int op = 0; op < kOpsPerIteration; ++op) {
      const int32_t key = static_cast<int32_t>(random.Next() & (kSharedKeys - 1));
      if (op == 6) {
        ops.Add(jobs.all[key]);
      } else if (op == 13) {
        ops.Remove(key);
      } else {
        KovJob* job = ops.Find(key);
        benchmark::DoNotOptimize(job);
        ++finds;
        if (job) {
          ++hits;
          job->Release();
        }
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kOpsPerIteration);
  state.counters["hit_rate"] = benchmark::Counter(finds ? static_cast<double>(hits) / finds : 0.0,
                                                  benchmark::Counter::kAvgThreads);
}

struct KovSharedTableOps : KovTableOps {
  KovSharedTableOps() : KovTableOps(0) { PreloadHalf(*this); }
};

void BM_KovHashTableSharedMix(benchmark::State& state) {
  static std::unique_ptr<KovSharedTableOps> sOps;
  if (state.thread_index() == 0) sOps = std::make_unique<KovSharedTableOps>();
  RunSharedMix(state, sOps);
  if (state.thread_index() == 0) sOps.reset();
}
BENCHMARK(BM_KovHashTableSharedMix)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

#if defined(KOV_HAVE_TBB)
struct TbbSharedOps : TbbOps {
  TbbSharedOps() : TbbOps(0) { PreloadHalf(*this); }
};

void BM_TbbConcurrentHashMapSharedMix(benchmark::State& state) {
  static std::unique_ptr<TbbSharedOps> sOps;
  if (state.thread_index() == 0) sOps = std::make_unique<TbbSharedOps>();
  RunSharedMix(state, sOps);
  if (state.thread_index() == 0) sOps.reset();
}
BENCHMARK(BM_TbbConcurrentHashMapSharedMix)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
#endif

// A plain chained table with one std::mutex per bucket (2^16 buckets, each
// lock and head on a cache line of its own), doing the same reference work:
// what a table with nothing but a bucket lock costs.
struct BucketMutexTableOps {
  struct Node {
    int32_t key;
    KovJob* job;
    Node* next;
  };
  struct alignas(64) Bucket {
    std::mutex mutex;
    Node* head = nullptr;
  };
  BucketMutexTableOps() : buckets(new Bucket[kSharedKeys]) { PreloadHalf(*this); }
  ~BucketMutexTableOps() {
    for (int32_t i = 0; i < kSharedKeys; ++i) {
      for (Node* n = buckets[i].head; n != nullptr;) {
        Node* next = n->next;
        n->job->Release();
        delete n;
        n = next;
      }
    }
  }
  Bucket& BucketOf(int32_t key) { return buckets[static_cast<uint32_t>(key) & (kSharedKeys - 1)]; }
  KovJob* Find(int32_t key) {
    Bucket& b = BucketOf(key);
    std::lock_guard<std::mutex> lock(b.mutex);
    for (Node* n = b.head; n != nullptr; n = n->next) {
      if (n->key == key) {
        n->job->AddRef();
        return n->job;
      }
    }
    return nullptr;
  }
  void Add(KovJob* job) {
    const int32_t key = job->GetId();
    Node* node = new Node{key, job, nullptr};
    Bucket& b = BucketOf(key);
    {
      std::lock_guard<std::mutex> lock(b.mutex);
      bool present = false;
      for (Node* n = b.head; n != nullptr && !present; n = n->next) present = n->key == key;
      if (!present) {
        job->AddRef();
        node->next = b.head;
        b.head = node;
        node = nullptr;
      }
    }
    delete node;
  }
  void Remove(int32_t key) {
    Bucket& b = BucketOf(key);
    Node* found = nullptr;
    {
      std::lock_guard<std::mutex> lock(b.mutex);
      for (Node** link = &b.head; *link != nullptr; link = &(*link)->next) {
        if ((*link)->key == key) {
          found = *link;
          *link = found->next;
          break;
        }
      }
    }
    if (found == nullptr) return;
    found->job->Release();
    delete found;
  }
  std::unique_ptr<Bucket[]> buckets;
};

void BM_BucketMutexTableSharedMix(benchmark::State& state) {
  static std::unique_ptr<BucketMutexTableOps> sOps;
  if (state.thread_index() == 0) sOps = std::make_unique<BucketMutexTableOps>();
  RunSharedMix(state, sOps);
  if (state.thread_index() == 0) sOps.reset();
}
BENCHMARK(BM_BucketMutexTableSharedMix)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QKovJobExec::Initializer init;  // the table logs through the module's routers
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
