// The PU's hot paths against plain baselines in the same binary:
//  - one job through the station (Enter, Take, StepDone, WorkDone) on one
//    thread, against a mutex-guarded deque doing the same reference work;
//  - a batch of jobs through a running PU (workers on the thread library's
//    pool, step task and PU task copies per job), against the same per-job
//    work done by plain threads fed from a blocking lock-free queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "QPU/KovHierarchicalQ.h"
#include "QPU/KovPU.h"
#include "QSynch/Event.h"
#include "blockingconcurrentqueue.h"

namespace {

constexpr int kWorkers = 4;
constexpr int kBatch = 2000;

// Counts finished jobs; the bench waits for a batch.
struct Finish {
  std::mutex mutex;
  std::condition_variable cv;
  int done = 0;
  void Add() {
    std::lock_guard lock(mutex);
    if (++done % kBatch == 0) cv.notify_all();
  }
  void WaitFor(int total) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done >= total; });
  }
};

class NoopStep : public KovJobTask {
 public:
  HRESULT Run() override { return S_OK; }
  HRESULT Clone(KovTask** ppTask) override {
    *ppTask = new NoopStep(*this);
    return S_OK;
  }
};

class CountingPUTask : public KovJobTask {
 public:
  explicit CountingPUTask(Finish* finish) : mFinish(finish) {}
  HRESULT Run() override {
    mFinish->Add();
    return S_OK;
  }
  HRESULT Clone(KovTask** ppTask) override {
    *ppTask = new CountingPUTask(*this);
    return S_OK;
  }

 private:
  Finish* mFinish;
};

KovJob* MakeJob(int id) {
  KovJobPlan plan;
  plan.steps = {3};
  return KovJob::Create(id, plan);
}

class IdleTask : public KovTask {
 public:
  HRESULT Run() override { return S_OK; }
  HRESULT Clone(KovTask** ppTask) override {
    *ppTask = new IdleTask;
    return S_OK;
  }
};

void BM_KovStationEnterTake(benchmark::State& state) {
  KovJobStation station(u"Q", {0, 1, 1});
  station.Start();
  auto plan = station.PlanWorkers();
  IdleTask worker;
  KovJob* job = MakeJob(1);
  KovJobInfo info;
  for (auto _ : state) {
    job->AddRef();
    (void)station.Enter(job, u"Q");
    station.Take(plan[0], worker, &info);
    station.StepDone(info);
    station.WorkDone(info);
    info.mpJob->Release();
  }
  job->Release();
}
BENCHMARK(BM_KovStationEnterTake);

void BM_MutexDequeEnterTake(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<KovJob*> queue;
  KovJob* job = MakeJob(1);
  for (auto _ : state) {
    job->AddRef();
    {
      std::lock_guard lock(mutex);
      queue.push_back(job);
      cv.notify_all();
    }
    KovJob* taken = nullptr;
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return !queue.empty(); });
      taken = queue.front();
      queue.pop_front();
    }
    taken->Release();
  }
  job->Release();
}
BENCHMARK(BM_MutexDequeEnterTake);

void BM_KovPUBatch(benchmark::State& state) {
  KovThreadMgr mgr(64);
  Finish finish;
  int* ids = new int[1]{3};
  auto** tasks = new KovJobTask*[1]{new NoopStep};
  KovPU pu(u"Bench", mgr, new CountingPUTask(&finish), nullptr, 100, {}, nullptr, 1, ids, tasks, 0, nullptr, nullptr,
           false, nullptr, nullptr, 0);
  (void)pu.SetThreads(kWorkers);
  (void)pu.StartThreads();
  int total = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      KovJob* job = MakeJob(i);
      (void)pu.Enter(job);
      job->Release();  // the PU holds its own reference
    }
    total += kBatch;
    finish.WaitFor(total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
  (void)pu.StopThreads();
  (void)pu.WaitForPUCompletion(QSynch::kInfinite);
}
BENCHMARK(BM_KovPUBatch)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ThreadsAndLockFreeQueueBatch(benchmark::State& state) {
  Finish finish;
  NoopStep stepPrototype;
  CountingPUTask puPrototype(&finish);
  moodycamel::BlockingConcurrentQueue<KovJob*> queue;
  std::atomic<bool> quit{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&] {
      KovJob* job = nullptr;
      while (!quit.load()) {
        if (!queue.wait_dequeue_timed(job, 1000)) continue;
        // The same per-job work as a PU worker does.
        int32_t step = 0;
        (void)job->GetCurrentStepIdToRun(&step, nullptr);
        KovJobTask* copy = nullptr;
        (void)stepPrototype.CloneJobTask(&copy);
        copy->SetJob(job);
        const HRESULT hr = copy->Run();
        delete copy;
        (void)job->CompleteStep(step, hr);
        (void)puPrototype.CloneJobTask(&copy);
        copy->SetJob(job);
        (void)copy->Run();
        delete copy;
        job->Release();
      }
    });
  }
  int total = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      KovJob* job = MakeJob(i);
      job->AddRef();  // the queue's reference, as the PU takes one
      queue.enqueue(job);
      job->Release();
    }
    total += kBatch;
    finish.WaitFor(total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
  quit = true;
  for (auto& t : threads) t.join();
}
BENCHMARK(BM_ThreadsAndLockFreeQueueBatch)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
