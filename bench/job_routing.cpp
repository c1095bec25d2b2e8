// Job steps per second routed through KovJobExec::Enter/ReEnter over two PUs
// with no-op job tasks, beside a baseline that hands the same number of
// items between the same number of threads through two blocking concurrent
// queues. The argument is the number of worker threads per PU (and per
// baseline queue).
//
// BM_JobRoutingWork gives every step about 2 µs of CPU work (a fixed chain of
// arithmetic, measured once at start-up) and routes the jobs through one PU
// that serves both tasks, so that 16 workers can use 16 processors: its
// throughput should grow with the workers. BM_BaselineBlockingQueueWork does
// the same work on threads fed from one blocking concurrent queue.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "KovHostKit/KovMemServerDef.h"
#include "QJob/KovJob.h"
#include "QPU/KovPU.h"
#include "QThread/KovThreadMgr.h"
#include "blockingconcurrentqueue.h"
#include "frame/QKovJobExecInitializer.h"
#include "jobs/KovJobExec.h"
#include "metrics/KovMetricsSnapshot.h"
#include "pu/PUManager.h"

namespace {

constexpr int kJobs = 256;       // jobs in flight per iteration
constexpr int kStepsPerJob = 16;  // alternating between the two PUs
constexpr int kTaskA = 21;
constexpr int kTaskB = 22;

// Counts down the jobs of one iteration.
class Countdown {
 public:
  void Reset(int n) {
    std::lock_guard lock(mMutex);
    mLeft = n;
  }
  void Done() {
    std::lock_guard lock(mMutex);
    if (--mLeft == 0) mCv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mMutex);
    mCv.wait(lock, [&] { return mLeft == 0; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mCv;
  int mLeft = 0;
};

// A job task running a function of its own; copies share it.
class FnTask : public KovJobTask {
 public:
  using Fn = HRESULT (*)(FnTask&);
  FnTask(Fn fn, void* context) : mFn(fn), mContext(context) {}
  FnTask(const FnTask& o) : KovJobTask(o), mFn(o.mFn), mContext(o.mContext) {}
  HRESULT Run() override { return mFn ? mFn(*this) : S_OK; }
  HRESULT Clone(KovTask** ppTask) override {
    if (!ppTask) return E_POINTER;
    *ppTask = new FnTask(*this);
    return S_OK;
  }
  void* Context() const { return mContext; }

 private:
  Fn mFn;
  void* mContext;
};

// The CPU work of one step: a chain of dependent multiply-adds of a length
// chosen at start-up so that it takes about kWorkNs.
constexpr int64_t kWorkNs = 2000;
std::atomic<uint64_t> gWorkIterations{0};

uint64_t Spin(uint64_t iterations) {
  uint64_t x = iterations;
  for (uint64_t i = 0; i < iterations; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    benchmark::DoNotOptimize(x);
  }
  return x;
}

// The fastest of a few timed runs: other work on the machine only slows a
// run down, so the fastest is the truest.
uint64_t CalibrateWork() {
  constexpr uint64_t kProbe = 1u << 20;
  int64_t best = std::numeric_limits<int64_t>::max();
  for (int round = 0; round < 7; ++round) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(Spin(kProbe));
    best = std::min<int64_t>(best, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now() - start).count());
  }
  return std::max<uint64_t>(1, kProbe * kWorkNs / std::max<int64_t>(best, 1));
}

uint64_t WorkIterations() {
  static const uint64_t sIterations = CalibrateWork();
  return sIterations;
}

void DoStepWork() { benchmark::DoNotOptimize(Spin(gWorkIterations.load(std::memory_order_relaxed))); }

struct Routing {
  // `pus` PUs (2: PU1 serves A, PU2 serves B; 1: PU1 serves both), each with
  // `threadsPerPU` workers; `step` is what a job step does.
  explicit Routing(int threadsPerPU, int pus = 2, FnTask::Fn step = nullptr) {
    auto queue = KovMemQueue::Create(u"Q", threadsPerPU, threadsPerPU, threadsPerPU);
    if (pus == 1) {
      def->AddProcessingUnit(u"PU1", {u"A", u"B"}, queue.Get());
    } else {
      def->AddProcessingUnit(u"PU1", {u"A"}, queue.Get());
      def->AddProcessingUnit(u"PU2", {u"B"}, queue.Get());
    }
    manager->SetCZunServerDef(def.Get());
    (void)manager->AddJobTask(u"A", kTaskA, new FnTask(step, nullptr));
    (void)manager->AddJobTask(u"B", kTaskB, new FnTask(step, nullptr));
    exec.Init(new FnTask(nullptr, nullptr), new FnTask(nullptr, nullptr));
    (void)manager->SetJobExec(&exec);
    auto handBack = [](FnTask& t) -> HRESULT {
      auto* self = static_cast<Routing*>(t.Context());
      KovJob* job = t.GetJob();
      int32_t step = -1;
      (void)job->GetCurrentStepIdToRun(&step, nullptr);
      const HRESULT hr = self->exec.ReEnter(job);
      if (step == 0) self->done.Done();
      return hr;
    };
    (void)manager->InitPUs(new FnTask(handBack, this), new FnTask(nullptr, nullptr));
    (void)manager->StartPUs();
    plan.steps.clear();
    for (int i = 0; i < kStepsPerJob; ++i) plan.steps.push_back(i % 2 ? kTaskB : kTaskA);
  }
  ~Routing() {
    (void)manager->StopPUs();
    (void)manager->WaitForPUsCompletion(10000);
    exec.Destroy();
    manager.reset();
  }

  void RunOnce() {
    done.Reset(kJobs);
    std::vector<KovJob*> jobs;
    jobs.reserve(kJobs);
    for (int i = 0; i < kJobs; ++i) {
      KovJob* job = KovJob::Create(i + 1, plan);
      jobs.push_back(job);
      (void)exec.Enter(job);
    }
    done.Wait();
    for (KovJob* job : jobs) job->Release();
  }

  QKovJobExec::Initializer init;
  KovThreadMgr threads;
  KovComPtr<KovMemServerDef> def = KovMemServerDef::Create();
  std::unique_ptr<PUManager> manager = std::make_unique<PUManager>(threads);
  KovJobExec exec{manager.get()};
  KovJobPlan plan;
  Countdown done;
};

void BM_JobRouting(benchmark::State& state) {
  Routing routing(static_cast<int>(state.range(0)));
  for (auto _ : state) routing.RunOnce();
  state.SetItemsProcessed(state.iterations() * kJobs * kStepsPerJob);
}

// The baseline: the same items, the same hops between two groups of threads.
struct Item {
  int stepsLeft = 0;
};

struct Baseline {
  // `queueCount` queues (2: items alternate between them; 1: items go back
  // to the same queue), each with `threadsPerQueue` threads; with `work` each
  // hop does the step's CPU work.
  explicit Baseline(int threadsPerQueue, int queueCount = 2, bool work = false) : mQueueCount(queueCount), mWork(work) {
    for (int q = 0; q < mQueueCount; ++q) {
      for (int t = 0; t < threadsPerQueue; ++t) workers.emplace_back([this, q] { Work(q); });
    }
  }
  ~Baseline() {
    const size_t perQueue = workers.size() / mQueueCount;
    for (size_t i = 0; i < perQueue; ++i) {
      for (int q = 0; q < mQueueCount; ++q) queues[q].enqueue(nullptr);
    }
    for (auto& w : workers) w.join();
  }
  void Work(int q) {
    Item* item = nullptr;
    for (;;) {
      queues[q].wait_dequeue(item);
      if (!item) return;
      benchmark::DoNotOptimize(item);
      if (mWork) DoStepWork();
      if (--item->stepsLeft == 0) {
        done.Done();
      } else {
        queues[(q + 1) % mQueueCount].enqueue(item);
      }
    }
  }
  void RunOnce() {
    done.Reset(kJobs);
    for (Item& item : items) {
      item.stepsLeft = kStepsPerJob;
      queues[0].enqueue(&item);
    }
    done.Wait();
  }

  const int mQueueCount;
  const bool mWork;
  moodycamel::BlockingConcurrentQueue<Item*> queues[2];
  std::vector<Item> items = std::vector<Item>(kJobs);
  Countdown done;
  std::vector<std::thread> workers;
};

void BM_BaselineBlockingQueue(benchmark::State& state) {
  Baseline baseline(static_cast<int>(state.range(0)));
  for (auto _ : state) baseline.RunOnce();
  state.SetItemsProcessed(state.iterations() * kJobs * kStepsPerJob);
}

BENCHMARK(BM_JobRouting)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

// BM_JobRouting with the metrics counters switched off: the baseline of what
// counting (steps, step times, parked jobs) costs the routing path.
void BM_JobRoutingCountingOff(benchmark::State& state) {
  KovMetricsSnapshot::SetCounting(false);
  {
    Routing routing(static_cast<int>(state.range(0)));
    for (auto _ : state) routing.RunOnce();
  }
  KovMetricsSnapshot::SetCounting(true);
  state.SetItemsProcessed(state.iterations() * kJobs * kStepsPerJob);
}
BENCHMARK(BM_JobRoutingCountingOff)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineBlockingQueue)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_JobRoutingWork(benchmark::State& state) {
  gWorkIterations = WorkIterations();
  Routing routing(static_cast<int>(state.range(0)), 1, [](FnTask&) -> HRESULT {
    DoStepWork();
    return S_OK;
  });
  for (auto _ : state) routing.RunOnce();
  state.SetItemsProcessed(state.iterations() * kJobs * kStepsPerJob);
  state.counters["work_ns"] = static_cast<double>(kWorkNs);
}

void BM_BaselineBlockingQueueWork(benchmark::State& state) {
  gWorkIterations = WorkIterations();
  Baseline baseline(static_cast<int>(state.range(0)), 1, true);
  for (auto _ : state) baseline.RunOnce();
  state.SetItemsProcessed(state.iterations() * kJobs * kStepsPerJob);
  state.counters["work_ns"] = static_cast<double>(kWorkNs);
}

BENCHMARK(BM_JobRoutingWork)->RangeMultiplier(2)->Range(1, 16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineBlockingQueueWork)->RangeMultiplier(2)->Range(1, 16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
