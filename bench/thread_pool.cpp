// Handing one short task to a thread and waiting for it to end: a thread
// pool's AddThread on a thread lent (and later taken back) by the thread
// manager, side by side with the floor of such a hand-off (one parked worker
// woken through a condition variable, which wakes the caller in turn), with
// starting and joining a std::thread, and with oneTBB's task_group run and
// wait (whose wait may run the task on the calling thread: no hand-off).

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "QThread/KovBasicThreadPool.h"

#if defined(KOV_HAVE_TBB)
#include <oneapi/tbb/task_group.h>
#endif

namespace {

std::atomic<int64_t> gWork{0};

class ShortTask : public KovTask {
 public:
  HRESULT Run() override {
    gWork.fetch_add(1, std::memory_order_relaxed);
    return S_OK;
  }
  HRESULT Clone(KovTask** ppTask) override {
    if (ppTask == nullptr) return E_POINTER;
    *ppTask = new ShortTask;
    return S_OK;
  }
};

void BM_KovPoolAddThreadAndWait(benchmark::State& state) {
  KovThreadMgr mgr(16);
  KovBasicThreadPool pool(u"Bench", mgr, 1, 0, 0, 0, nullptr, true, false);
  for (auto _ : state) {
    if (!pool.AddThread(new ShortTask, true)) state.SkipWithError("no thread");
    // The task's end hands the thread back to the manager; the next
    // AddThread lends the same thread again.
    if (!pool.WaitForThreadsCompletion(0xFFFFFFFFu)) state.SkipWithError("wait failed");
  }
  state.counters["threads_made"] = mgr.GetThreadsMade();
}
BENCHMARK(BM_KovPoolAddThreadAndWait);

void BM_CondVarHandOffToParkedWorker(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  bool work = false, done = false, quit = false;
  std::thread worker([&] {
    std::unique_lock<std::mutex> l(m);
    for (;;) {
      cv.wait(l, [&] { return work || quit; });
      if (quit) return;
      work = false;
      gWork.fetch_add(1, std::memory_order_relaxed);
      done = true;
      cv.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> l(m);
    work = true;
    cv.notify_all();
    cv.wait(l, [&] { return done; });
    done = false;
  }
  {
    std::lock_guard<std::mutex> g(m);
    quit = true;
  }
  cv.notify_all();
  worker.join();
}
BENCHMARK(BM_CondVarHandOffToParkedWorker);

void BM_StdThreadSpawnAndJoin(benchmark::State& state) {
  for (auto _ : state) {
    std::thread t([] { gWork.fetch_add(1, std::memory_order_relaxed); });
    t.join();
  }
}
BENCHMARK(BM_StdThreadSpawnAndJoin);

#if defined(KOV_HAVE_TBB)
void BM_TbbTaskGroupRunAndWait(benchmark::State& state) {
  tbb::task_group group;
  for (auto _ : state) {
    group.run([] { gWork.fetch_add(1, std::memory_order_relaxed); });
    group.wait();
  }
}
BENCHMARK(BM_TbbTaskGroupRunAndWait);
#endif

}  // namespace

BENCHMARK_MAIN();
