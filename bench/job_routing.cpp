// Job steps per second routed through KovJobExec::Enter/ReEnter over two PUs
// with no-op job tasks, beside a baseline that hands the same number of
// items between the same number of threads through two blocking concurrent
// queues. The argument is the number of worker threads per PU (and per
// baseline queue).

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "KovHostKit/KovMemServerDef.h"
#include "KovJob.h"
#include "KovPU.h"
#include "KovThreadMgr.h"
#include "blockingconcurrentqueue.h"
#include "frame/QKovJobExecInitializer.h"
#include "jobs/KovJobExec.h"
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

struct Routing {
  explicit Routing(int threadsPerPU) {
    auto queue = KovMemQueue::Create(u"Q", threadsPerPU, threadsPerPU, threadsPerPU);
    def->AddProcessingUnit(u"PU1", {u"A"}, queue.Get());
    def->AddProcessingUnit(u"PU2", {u"B"}, queue.Get());
    manager->SetCZunServerDef(def.Get());
    (void)manager->AddJobTask(u"A", kTaskA, new FnTask(nullptr, nullptr));
    (void)manager->AddJobTask(u"B", kTaskB, new FnTask(nullptr, nullptr));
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
  explicit Baseline(int threadsPerQueue) {
    for (int q = 0; q < 2; ++q) {
      for (int t = 0; t < threadsPerQueue; ++t) workers.emplace_back([this, q] { Work(q); });
    }
  }
  ~Baseline() {
    const size_t perQueue = workers.size() / 2;
    for (size_t i = 0; i < perQueue; ++i) {
      queues[0].enqueue(nullptr);
      queues[1].enqueue(nullptr);
    }
    for (auto& w : workers) w.join();
  }
  void Work(int q) {
    Item* item = nullptr;
    for (;;) {
      queues[q].wait_dequeue(item);
      if (!item) return;
      benchmark::DoNotOptimize(item);
      if (--item->stepsLeft == 0) {
        done.Done();
      } else {
        queues[1 - q].enqueue(item);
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
BENCHMARK(BM_BaselineBlockingQueue)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
