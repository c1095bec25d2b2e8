// KovJobManager::Add + Remove of one job of a time-limited type, with 100
// and with 50,000 other time-limited jobs live (each with its time-out
// scheduled on the manager's timer). The figure that matters is the ratio of
// the two: finding a time-out entry by id must not depend on how many are
// scheduled.
//
// Logging is at its defaults (the trace routers off); the per-server limit
// is lifted by a server definition that answers -1 for setting 0.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "KovJob.h"
#include "KovJobTask.h"
#include "QCom/Com.h"
#include "QDataType/DateTime.h"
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
