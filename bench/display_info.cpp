// Display information with 50,000 jobs: a reader's GetDisplayInfo while the
// stored list is still valid (the copy of the current buffer), side by side
// with a plain memcpy of the same number of records into a buffer that
// already exists, with allocating an array (new[], default records) and
// copying into it, and with allocating bare storage (operator new[]) and
// copying into it; and the cost of one collection of the 50,000 jobs'
// browsing records.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "QJob/KovJob.h"
#include "QJob/KovJobBrowsingInfo.h"
#include "frame/QKovJobExecInitializer.h"
#include "jobs/KovJobManager.h"

namespace {

constexpr int kJobs = 50'000;

struct Registry {
  Registry() : manager(nullptr, 16, 0) {
    manager.Init(nullptr, nullptr);
    KovJobPlan plan;
    plan.type = 2;
    plan.user = u"benchmark user";
    for (int i = 1; i <= kJobs; ++i) {
      KovJob* job = KovJob::Create(i, plan);
      (void)manager.Add(job);
      job->Release();  // the manager's reference is the only one
    }
  }
  KovJobManager manager;
};

// Made on first use and destroyed by main while the module is still
// initialised (the manager logs as it goes).
std::unique_ptr<Registry> gRegistry;

Registry& GetRegistry() {
  if (!gRegistry) gRegistry = std::make_unique<Registry>();
  return *gRegistry;
}

void BM_KovGetDisplayInfoStillValid(benchmark::State& state) {
  KovJobManager& manager = GetRegistry().manager;
  const QDataType::TimeSpan anHour(3'600'000);
  KovJobBrowsingInfo* records = nullptr;
  int count = 0;
  QDataType::DateTime last;
  if (manager.GetDisplayInfo(&records, anHour, &count, &last, 0) != S_OK || count != kJobs) {
    state.SkipWithError("no list");
    return;
  }
  delete[] records;
  for (auto _ : state) {
    (void)manager.GetDisplayInfo(&records, anHour, &count, &last, 0);
    benchmark::DoNotOptimize(records);
    delete[] records;
  }
  state.SetBytesProcessed(state.iterations() * kJobs * static_cast<int64_t>(sizeof(KovJobBrowsingInfo)));
}
BENCHMARK(BM_KovGetDisplayInfoStillValid)->Unit(benchmark::kMicrosecond);

void BM_MemcpyRecordsIntoExistingBuffer(benchmark::State& state) {
  std::vector<KovJobBrowsingInfo> from(kJobs), to(kJobs);
  for (auto _ : state) {
    std::memcpy(static_cast<void*>(to.data()), from.data(), sizeof(KovJobBrowsingInfo) * kJobs);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kJobs * static_cast<int64_t>(sizeof(KovJobBrowsingInfo)));
}
BENCHMARK(BM_MemcpyRecordsIntoExistingBuffer)->Unit(benchmark::kMicrosecond);

void BM_NewArrayAndMemcpyRecords(benchmark::State& state) {
  std::vector<KovJobBrowsingInfo> from(kJobs);
  for (auto _ : state) {
    auto* to = new KovJobBrowsingInfo[kJobs];
    std::memcpy(static_cast<void*>(to), from.data(), sizeof(KovJobBrowsingInfo) * kJobs);
    benchmark::DoNotOptimize(to);
    delete[] to;
  }
  state.SetBytesProcessed(state.iterations() * kJobs * static_cast<int64_t>(sizeof(KovJobBrowsingInfo)));
}
BENCHMARK(BM_NewArrayAndMemcpyRecords)->Unit(benchmark::kMicrosecond);

void BM_OperatorNewAndMemcpyRecords(benchmark::State& state) {
  std::vector<KovJobBrowsingInfo> from(kJobs);
  for (auto _ : state) {
    void* to = ::operator new[](sizeof(KovJobBrowsingInfo) * kJobs);
    std::memcpy(to, from.data(), sizeof(KovJobBrowsingInfo) * kJobs);
    benchmark::DoNotOptimize(to);
    ::operator delete[](to);
  }
  state.SetBytesProcessed(state.iterations() * kJobs * static_cast<int64_t>(sizeof(KovJobBrowsingInfo)));
}
BENCHMARK(BM_OperatorNewAndMemcpyRecords)->Unit(benchmark::kMicrosecond);

void BM_KovCollectDisplayInfo(benchmark::State& state) {
  KovJobManager& manager = GetRegistry().manager;
  int count = 0;
  for (auto _ : state) {
    (void)manager.CollectDisplayInfo(&count);
    benchmark::DoNotOptimize(count);
  }
  if (count != kJobs) state.SkipWithError("short collection");
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_KovCollectDisplayInfo)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  QKovJobExec::Initializer init;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gRegistry.reset();
  return 0;
}
