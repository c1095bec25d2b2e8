// KovJobManager::Add + Remove of jobs of a time-limited type, with few and
// with many other time-limited jobs live (each with its time-out scheduled on
// the manager's timer). The figure that matters is the ratio of the two: the
// cost of scheduling and cancelling a time-out must not grow with the number
// of time-outs scheduled.
//
// BM_KovJobManagerAddRemoveCycling is the workload of a server: 1,024 jobs
// with random time-out times take turns (each iteration adds and removes the
// next of them), among 100 or 100,000 live jobs whose time-outs are spread
// over the same hour. BM_KovJobManagerAddRemoveTimeLimited, kept for
// comparison with earlier figures, adds and removes one job with one due
// time over and over, so that its path through the schedule stays in cache.
//
// Logging is at its defaults (the trace routers off); the per-server limit
// is lifted by a server definition that answers -1 for setting 0.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "QCom/Com.h"
#include "QDataType/DateTime.h"
#include "QJob/KovJob.h"
#include "QJob/KovJobTask.h"
#include "frame/QKovJobExecInitializer.h"
#include "jobs/KovJobManager.h"
#include "pu/PUManager.h"

namespace {

class CloseTask final : public KovJobTask {
 public:
  HRESULT Run() override { return S_OK; }
  HRESULT Clone(KovTask** ppTask) override {
    if (!ppTask) return E_POINTER;
    *ppTask = new CloseTask(*this);
    return S_OK;
  }
};

class NoLimitServerDef : public KovComObject<ICZunServerDef> {
 public:
  HRESULT get_ProcessingUnits(ICZunProcessingUnits** ppUnits) override {
    if (ppUnits) *ppUnits = nullptr;
    return E_NOTIMPL;
  }
  HRESULT get_NumericSetting(int32_t, int32_t* pValue) override {
    *pValue = -1;
    return S_OK;
  }
};

void BM_KovJobManagerAddRemoveTimeLimited(benchmark::State& state) {
  const int live = static_cast<int>(state.range(0));
  KovJobManager manager(nullptr, 16, 0);
  manager.Init(nullptr, new CloseTask);

  // The live jobs fall due between one and two hours from now; the measured
  // job falls due in their middle.
  const QDataType::DateTime now = QDataType::DateTime::NowUTC();
  std::vector<KovJob*> jobs;
  uint64_t s = 88172645463325252ull;
  for (int i = 0; i < live; ++i) {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    KovJobPlan plan;
    plan.type = i % 3 == 0 ? 1 : (i % 3 == 1 ? 5 : 7);
    plan.timeOutTime = now + QDataType::TimeSpan(3'600'000 + static_cast<int64_t>(s % 3'600'000));
    KovJob* job = KovJob::Create(i + 1, plan);
    if (manager.Add(job) != S_OK) state.SkipWithError("live job refused");
    jobs.push_back(job);
  }
  KovJobPlan plan;
  plan.type = 1;
  plan.timeOutTime = now + QDataType::TimeSpan(5'400'000);
  KovJob* job = KovJob::Create(live + 1, plan);
  const QSynch::AtomicLong id(live + 1);

  for (auto _ : state) {
    if (manager.Add(job) != S_OK) state.SkipWithError("add refused");
    if (!manager.Remove(id)) state.SkipWithError("remove failed");
  }
  state.counters["scheduled"] = static_cast<double>(manager.GetTimer().GetScheduledCount());
  manager.Destroy();
  job->Release();
  for (KovJob* j : jobs) j->Release();
}
BENCHMARK(BM_KovJobManagerAddRemoveTimeLimited)->Arg(100)->Arg(50'000);

constexpr int kCyclingJobs = 1024;

void BM_KovJobManagerAddRemoveCycling(benchmark::State& state) {
  const int live = static_cast<int>(state.range(0));
  KovJobManager manager(nullptr, 16, 0);
  manager.Init(nullptr, new CloseTask);

  // Every job is of a time-limited type (1, 5, 7 in turn) and falls due at a
  // random time between one and two hours from now: the live jobs stay
  // scheduled throughout, the cycling ones are scheduled and cancelled.
  const QDataType::DateTime now = QDataType::DateTime::NowUTC();
  uint64_t s = 88172645463325252ull;
  auto makeJob = [&](int32_t id) {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    KovJobPlan plan;
    plan.type = id % 3 == 0 ? 1 : (id % 3 == 1 ? 5 : 7);
    plan.timeOutTime = now + QDataType::TimeSpan(3'600'000 + static_cast<int64_t>(s % 3'600'000));
    return KovJob::Create(id, plan);
  };
  std::vector<KovJob*> jobs;
  for (int i = 0; i < live; ++i) {
    KovJob* job = makeJob(i + 1);
    if (manager.Add(job) != S_OK) state.SkipWithError("live job refused");
    jobs.push_back(job);
  }
  std::vector<KovJob*> cycling;
  for (int i = 0; i < kCyclingJobs; ++i) cycling.push_back(makeJob(live + 1 + i));

  size_t next = 0;
  for (auto _ : state) {
    KovJob* job = cycling[next];
    next = (next + 1) % cycling.size();
    if (manager.Add(job) != S_OK) state.SkipWithError("add refused");
    if (!manager.Remove(QSynch::AtomicLong(job->GetId()))) state.SkipWithError("remove failed");
  }
  state.counters["scheduled"] = static_cast<double>(manager.GetTimer().GetScheduledCount());
  manager.Destroy();
  for (KovJob* j : cycling) j->Release();
  for (KovJob* j : jobs) j->Release();
}
BENCHMARK(BM_KovJobManagerAddRemoveCycling)->Arg(100)->Arg(100'000);

}  // namespace

int main(int argc, char** argv) {
  QKovJobExec::Initializer init;
  auto* def = new NoLimitServerDef;
  {
    QSynch::SmartCSLock lock(*PUManager::mpsServerDefLock);
    PUManager::mCZunServerDef = def;  // the creation reference
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  {
    QSynch::SmartCSLock lock(*PUManager::mpsServerDefLock);
    PUManager::mCZunServerDef = nullptr;
  }
  def->Release();
  return 0;
}
