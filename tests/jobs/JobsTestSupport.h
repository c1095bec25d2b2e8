#pragma once
// Helpers shared by the job-registry tests: jobs from a plan, a scripted
// time-out job task, and a server definition that sets the job limit.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "KovInterfaces/HostInterfaces.h"
#include "QJob/KovJob.h"
#include "QJob/KovJobTask.h"
#include "QSynch/CriticalSection.h"
#include "QSynch/Event.h"
#include "pu/PUManager.h"

namespace KovJobsTest {

// Gives the test's reference on a job back at the end of a scope.
struct JobReleaser {
  void operator()(KovJob* job) const {
    if (job) job->Release();
  }
};
using JobPtr = std::unique_ptr<KovJob, JobReleaser>;

inline JobPtr MakeJob(int32_t id, int32_t type = 2, std::u16string user = u"user") {
  KovJobPlan plan;
  plan.type = type;
  plan.user = std::move(user);
  return JobPtr(KovJob::Create(id, plan));
}

inline JobPtr MakeJob(int32_t id, const KovJobPlan& plan) { return JobPtr(KovJob::Create(id, plan)); }

// What the scripted close task does, shared by the prototype and its copies.
struct CloseScript {
  std::mutex mutex;
  std::vector<HRESULT> results;  // result of run n (the last repeats); S_OK when empty
  std::vector<int32_t> jobIds;   // id of the job attached at each run
  std::function<void(int run)> onRun;  // called at the start of each run
  std::function<void()> onClone;       // called when a copy is asked for
  std::atomic<int> live{0};      // copies alive, the prototype included

  int Runs() {
    std::lock_guard<std::mutex> g(mutex);
    return static_cast<int>(jobIds.size());
  }
};

// The host's time-out job task, scripted: records the attached job, returns
// the scripted result.
class ScriptedCloseTask final : public KovJobTask {
 public:
  explicit ScriptedCloseTask(std::shared_ptr<CloseScript> script) : mScript(std::move(script)) { ++mScript->live; }
  ScriptedCloseTask(const ScriptedCloseTask& o) : KovJobTask(o), mScript(o.mScript) { ++mScript->live; }
  ~ScriptedCloseTask() override { --mScript->live; }

  HRESULT Run() override {
    int run;
    {
      std::lock_guard<std::mutex> g(mScript->mutex);
      run = static_cast<int>(mScript->jobIds.size());
      mScript->jobIds.push_back(GetJob() ? GetJob()->GetId() : -1);
    }
    if (mScript->onRun) mScript->onRun(run);
    HRESULT result = S_OK;
    {
      std::lock_guard<std::mutex> g(mScript->mutex);
      if (!mScript->results.empty()) result = mScript->results[std::min<size_t>(run, mScript->results.size() - 1)];
    }
    return result;
  }
  HRESULT Clone(KovTask** ppTask) override {
    if (!ppTask) return E_POINTER;
    if (mScript->onClone) mScript->onClone();
    *ppTask = new ScriptedCloseTask(*this);
    return S_OK;
  }

 private:
  std::shared_ptr<CloseScript> mScript;
};

// A server definition answering setting 0 (the job limit) as told.
class LimitServerDef : public KovComObject<ICZunServerDef> {
 public:
  HRESULT get_ProcessingUnits(ICZunProcessingUnits** ppUnits) override {
    if (ppUnits) *ppUnits = nullptr;
    return E_NOTIMPL;
  }
  HRESULT get_NumericSetting(int32_t id, int32_t* pValue) override {
    if (id == 0 && mFails) return E_FAIL;
    if (id == 0) *pValue = mLimit;
    return S_OK;
  }
  std::atomic<int32_t> mLimit{50000};
  std::atomic<bool> mFails{false};
};

// Installs a LimitServerDef as the process-wide server definition for its
// lifetime and puts the previous one back afterwards.
class ScopedJobLimit {
 public:
  explicit ScopedJobLimit(int32_t limit) : mpDef(new LimitServerDef) {
    mpDef->mLimit = limit;
    QSynch::SmartCSLock lock(*PUManager::mpsServerDefLock);
    mpSaved = PUManager::mCZunServerDef;
    PUManager::mCZunServerDef = mpDef;  // keeps the creation reference
  }
  ~ScopedJobLimit() {
    {
      QSynch::SmartCSLock lock(*PUManager::mpsServerDefLock);
      PUManager::mCZunServerDef = mpSaved;
    }
    mpDef->Release();
  }
  ScopedJobLimit(const ScopedJobLimit&) = delete;
  ScopedJobLimit& operator=(const ScopedJobLimit&) = delete;
  LimitServerDef& Def() { return *mpDef; }

 private:
  LimitServerDef* mpDef;
  ICZunServerDef* mpSaved;
};

}  // namespace KovJobsTest

namespace KovJobsTest {

// A job of `type` whose time-out falls due at `due`.
inline JobPtr MakeTimedJob(int32_t id, int32_t type, QDataType::DateTime due, bool extended = false) {
  KovJobPlan plan;
  plan.type = type;
  plan.timeOutTime = due;
  plan.timeoutExtended = extended;
  return JobPtr(KovJob::Create(id, plan));
}

// A time-out far enough away never to fall due during a test.
inline QDataType::DateTime FarFuture() { return QDataType::DateTime::NowUTC() + QDataType::TimeSpan(86'400'000LL * 365); }

}  // namespace KovJobsTest
