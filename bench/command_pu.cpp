// Commands through a command PU against the same work through a plain pool
// of std::threads on moodycamel's BlockingConcurrentQueue, and the cost of
// Enter with a long queue against a short one.
//
// Throughput: one producer enters a batch of no-op commands (each allocated,
// run and deleted, as the system does with a command) and waits until the
// last one has run; items per second is the figure. The baseline's items are
// heap objects with a virtual Execute too, popped by W threads blocking on
// the queue and deleted after running.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <semaphore>
#include <thread>
#include <vector>

#include "QThread/KovThreadMgr.h"
#include "blockingconcurrentqueue.h"
#include "command/IKovZunCommand.h"
#include "command/KovCommandPU.h"
#include "frame/QKovJobExecInitializer.h"
#include "metrics/KovMetricsSnapshot.h"

namespace {

constexpr int kBatch = 20000;

// Counts down a batch; the one that reaches zero wakes the producer.
struct BatchDone {
  std::atomic<int> left{0};
  std::binary_semaphore done{0};
  void Arm(int n) { left.store(n, std::memory_order_relaxed); }
  void One() {
    if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) done.release();
  }
};

class NoOpCommand final : public IKovZunCommand {
 public:
  explicit NoOpCommand(BatchDone& batch) : mBatch(batch) {}
  HRESULT Execute() override {
    mBatch.One();
    return S_OK;
  }
  int GetId() override { return 1; }
  int GetType() override { return 0; }
  int GetInfo(KovZunCommandInfo*) override { return 0; }
  void AddRef() override { mRefs.fetch_add(1, std::memory_order_relaxed); }
  void Release() override { mRefs.fetch_sub(1, std::memory_order_relaxed); }

 private:
  BatchDone& mBatch;
  std::atomic<int> mRefs{0};
};

void RunCommandPU(benchmark::State& state) {
  const int lWorkers = static_cast<int>(state.range(0));
  QKovJobExec::Initializer lInit;
  KovThreadMgr lMgr;
  KovCommandPU lPU(u"CommandPU", lMgr, 200, nullptr, 0u, nullptr, true, nullptr, lWorkers, lWorkers, lWorkers);
  if (lPU.StartThreads() != S_OK) state.SkipWithError("threads did not start");
  BatchDone lBatch;
  for (auto _ : state) {
    lBatch.Arm(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      if (lPU.Enter(new NoOpCommand(lBatch)) != S_OK) state.SkipWithError("Enter failed");
    }
    lBatch.done.acquire();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  static_cast<void>(lPU.StopThreads());
  static_cast<void>(lPU.WaitForPUCompletion(60000));
}

void BM_CommandPU(benchmark::State& state) { RunCommandPU(state); }

// BM_CommandPU with the metrics counters switched off: the baseline of what
// counting (entered, executed, failed, threw) costs the command path.
void BM_CommandPUCountingOff(benchmark::State& state) {
  KovMetricsSnapshot::SetCounting(false);
  RunCommandPU(state);
  KovMetricsSnapshot::SetCounting(true);
}
BENCHMARK(BM_CommandPUCountingOff)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandPU)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

class Item {
 public:
  explicit Item(BatchDone& batch) : mBatch(batch) {}
  virtual ~Item() = default;
  virtual void Execute() { mBatch.One(); }

 private:
  BatchDone& mBatch;
};

void BM_StdThreadsOnBlockingConcurrentQueue(benchmark::State& state) {
  const int lWorkers = static_cast<int>(state.range(0));
  moodycamel::BlockingConcurrentQueue<Item*> lQueue;
  std::atomic<bool> lStop{false};
  std::vector<std::thread> lThreads;
  for (int w = 0; w < lWorkers; ++w) {
    lThreads.emplace_back([&] {
      Item* lpItem = nullptr;
      while (!lStop.load(std::memory_order_acquire)) {
        if (lQueue.wait_dequeue_timed(lpItem, std::chrono::milliseconds(100))) {
          lpItem->Execute();
          delete lpItem;
        }
      }
    });
  }
  BatchDone lBatch;
  for (auto _ : state) {
    lBatch.Arm(kBatch);
    for (int i = 0; i < kBatch; ++i) lQueue.enqueue(new Item(lBatch));
    lBatch.done.acquire();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  lStop.store(true, std::memory_order_release);
  for (auto& t : lThreads) t.join();
}
BENCHMARK(BM_StdThreadsOnBlockingConcurrentQueue)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

// Enter of one more command into a command PU whose queue already holds
// `waiting` commands (threads not started, so nothing is taken), followed by
// the Kill that withdraws it again so that the length stays the same.
void BM_EnterAndKillWithWaiting(benchmark::State& state) {
  const int lWaiting = static_cast<int>(state.range(0));
  QKovJobExec::Initializer lInit;
  KovThreadMgr lMgr;
  BatchDone lBatch;
  std::vector<std::unique_ptr<NoOpCommand>> lQueued;
  {
    KovCommandPU lPU(u"CommandPU", lMgr, 200, nullptr, 0u, nullptr, true, nullptr, 1, 1, 1);
    for (int i = 0; i < lWaiting; ++i) {
      lQueued.push_back(std::make_unique<NoOpCommand>(lBatch));
      if (lPU.Enter(lQueued.back().get()) != S_OK) state.SkipWithError("Enter failed");
    }
    NoOpCommand lOne(lBatch);
    for (auto _ : state) {
      if (lPU.Enter(&lOne) != S_OK) state.SkipWithError("Enter failed");
      if (lPU.Kill(&lOne) != S_OK) state.SkipWithError("Kill failed");
    }
    // Take the prefilled commands back so that the destructor does not
    // delete objects this benchmark owns.
    for (auto& c : lQueued) static_cast<void>(lPU.Kill(c.get()));
  }
}
BENCHMARK(BM_EnterAndKillWithWaiting)->Arg(10)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
