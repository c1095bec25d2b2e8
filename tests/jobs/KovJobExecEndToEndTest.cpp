// The executor with real PUs and worker threads: jobs built from a server
// definition's processing units run their steps on the PUs' threads and come
// back through ReEnter until they finish.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "KovHostKit/KovMemServerDef.h"
#include "QJob/KovJob.h"
#include "QJob/KovJobPrioritySchemeObject.h"
#include "QPU/KovPU.h"
#include "QThread/KovThread.h"
#include "QThread/KovThreadMgr.h"
#include "frame/KovResultCodes.h"
#include "jobs/KovJobExec.h"
#include "pu/PUManager.h"
#include "support/KovTestCounter.h"
#include "support/KovTestJobTask.h"
#include "support/KovTestPUTask.h"
#include "support/LogCapture.h"

namespace {

constexpr int kTaskA = 21;
constexpr int kTaskB = 22;
constexpr int kUnserved = 23;
constexpr uint32_t kWaitMs = 10000;

using KovTest::Counter;

// One step as a job task saw it: the step and the thread it ran on.
struct StepRun {
  int32_t job;
  int step;
  std::thread::id systemThread;
};

class KovJobExecEndToEndTest : public KovTest::LoggedTest {
 protected:
  void SetUp() override {
    // Two processing units: PU1 serves A and B, PU2 serves B; two threads each.
    auto queue = KovMemQueue::Create(u"Q", 1, 4, 2);
    mDef->AddProcessingUnit(u"PU1", {u"A", u"B"}, queue.Get());
    mDef->AddProcessingUnit(u"PU2", {u"B"}, queue.Get());
    mManager->SetCZunServerDef(mDef.Get());
    ASSERT_EQ(mManager->AddJobTask(u"A", kTaskA, StepTask(kTaskA)), S_OK);
    ASSERT_EQ(mManager->AddJobTask(u"B", kTaskB, StepTask(kTaskB)), S_OK);
    ASSERT_EQ(mManager->AddJobTask(u"C", kUnserved, StepTask(kUnserved)), S_OK);

    // The PU task hands the job back to the executor after each step.
    auto* puTask = KovTest::MakeReEnteringPUTask(mExec, mFinished);
    mGovernors = new KovTestJobTask([this](KovTestJobTask& t) {
      t.SetOutcome(mHold.load() ? 2 : 0);
      return S_OK;
    });
    mExec.Init(new KovTestJobTask, new KovTestJobTask);
    ASSERT_EQ(mManager->SetJobExec(&mExec), S_OK);
    ASSERT_EQ(mManager->InitPUs(puTask, mGovernors), S_OK);
    ASSERT_EQ(mManager->StartPUs(), S_OK);
    ASSERT_EQ(mManager->GetPU(u"PU1", &mPU1), S_OK);
    ASSERT_EQ(mManager->GetPU(u"PU2", &mPU2), S_OK);
  }
  void TearDown() override {
    EXPECT_EQ(mManager->StopPUs(), S_OK);
    EXPECT_EQ(mManager->WaitForPUsCompletion(kWaitMs), S_OK);
    mExec.Destroy();
    mManager.reset();
    for (KovJob* job : mJobs) job->Release();
  }

  KovJobTask* StepTask(int step) {
    return new KovTestJobTask([this, step](KovTestJobTask& t) {
      std::lock_guard lock(mRunsMutex);
      mRuns.push_back({t.GetJob()->GetId(), step, std::this_thread::get_id()});
      return S_OK;
    });
  }
  KovJob* NewJob(int id, std::vector<int32_t> steps, int errorStep = 10) {
    KovJobPlan plan;
    plan.steps = std::move(steps);
    plan.errorStep = errorStep;
    plan.projectId = 5;
    KovJob* job = KovJob::Create(id, plan);
    mJobs.push_back(job);
    return job;
  }
  // True when the operating-system thread is one of the PU's pool.
  bool InPool(KovPU* pu, std::thread::id systemThread) {
    KovThreadPool* pool = nullptr;
    if (FAILED(pu->GetThreadPool(&pool)) || !pool) return false;
    for (int id = 1; id <= static_cast<int>(mThreadMgr.GetThreadsMade()); ++id) {
      KovThread* thread = pool->FindThreadById(id);
      if (thread && thread->GetSystemId() == systemThread) return true;
    }
    return false;
  }
  std::vector<StepRun> Runs() {
    std::lock_guard lock(mRunsMutex);
    return mRuns;
  }

  KovThreadMgr mThreadMgr;
  KovComPtr<KovMemServerDef> mDef = KovMemServerDef::Create();
  std::unique_ptr<PUManager> mManager = std::make_unique<PUManager>(mThreadMgr);
  KovJobExec mExec{mManager.get()};
  KovTestJobTask* mGovernors = nullptr;
  std::atomic<bool> mHold{false};
  KovPU* mPU1 = nullptr;
  KovPU* mPU2 = nullptr;
  Counter mFinished;
  std::mutex mRunsMutex;
  std::vector<StepRun> mRuns;
  std::vector<KovJob*> mJobs;
};

TEST_F(KovJobExecEndToEndTest, EachStepRunsOnAWorkerOfAServingPUUntilTheJobFinishes) {
  constexpr int kJobs = 8;
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(mExec.Enter(NewJob(100 + i, {kTaskA, kTaskB, kTaskA})), S_OK);
  ASSERT_TRUE(mFinished.WaitFor(kJobs));
  for (KovJob* job : mJobs) {
    EXPECT_EQ(job->GetStepsRun(), (std::vector<int32_t>{kTaskA, kTaskB, kTaskA})) << job->GetId();
    EXPECT_TRUE(job->GetJobFinishTime(nullptr));
  }
  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 3u * kJobs);
  for (const StepRun& r : runs) {
    EXPECT_NE(r.systemThread, std::this_thread::get_id());
    if (r.step == kTaskA) {
      EXPECT_TRUE(InPool(mPU1, r.systemThread)) << "job " << r.job;
    } else {
      EXPECT_TRUE(InPool(mPU1, r.systemThread) || InPool(mPU2, r.systemThread)) << "job " << r.job;
    }
  }
}

TEST_F(KovJobExecEndToEndTest, AJobTheGovernorsHoldIsParked) {
  mHold = true;
  KovJob* job = NewJob(200, {kTaskA});
  EXPECT_EQ(mExec.Enter(job), S_KOV_JOB_PARKED);
  int32_t status = 0;
  ASSERT_EQ(job->GetStatus(&status), S_OK);
  EXPECT_EQ(status, 9);
  EXPECT_TRUE(Runs().empty());
  // Resumed, it runs to its end.
  mHold = false;
  EXPECT_EQ(mExec.ResumeProject(5), S_OK);
  ASSERT_TRUE(mFinished.WaitFor(1));
  EXPECT_EQ(job->GetStepsRun(), std::vector<int32_t>{kTaskA});
}

TEST_F(KovJobExecEndToEndTest, AStepNoPUServesMovesTheJobToItsErrorStep) {
  KovJob* job = NewJob(300, {kTaskA, kUnserved, kTaskA}, /*errorStep=*/kTaskB);
  ASSERT_EQ(mExec.Enter(job), S_OK);
  ASSERT_TRUE(mFinished.WaitFor(1));
  EXPECT_EQ(job->GetStepsRun(), (std::vector<int32_t>{kTaskA, kTaskB}));
  auto errors = job->GetErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, E_KOV_NO_PU_FOR_STEP);
  EXPECT_EQ(mLog.Count("Kernel", "Error", "KovJobExec::ReEnter: Job:300 got no PU: HR = 0 to execute step:23."), 1u);
}

// Orders jobs by their project: with it the stations' queues are ordered
// rather than lanes.
class ByProjectScheme : public KovJobScheme {
 public:
  ByProjectScheme() : KovJobScheme(1, u"ByProject") {}
  HRESULT Clone(KovJobScheme** ppCopy) const override {
    if (!ppCopy) return E_POINTER;
    *ppCopy = new ByProjectScheme(*this);
    return S_OK;
  }
  int32_t PriorityOf(const KovJob& job) const override {
    int32_t project = 0;
    (void)const_cast<KovJob&>(job).GetProjectId(&project);
    return project;
  }
};

// Host threads enter jobs of several projects flat out for a bounded time
// while another thread keeps changing what the PUs run with: their thread
// counts, a priority scheme that comes and goes, per-user limits that come
// and go (so the stations' queues keep switching between lanes and ordered
// queues). Every job runs each of its steps exactly once, in its plan's
// order, on a PU that serves it; none is lost, duplicated or leaked.
TEST_F(KovJobExecEndToEndTest, RoutingUnderChurnRunsEveryStepOnceInOrder) {
  constexpr int kEnterers = 3;
  constexpr int kMaxJobs = 4000;
  const std::vector<int32_t> plans[] = {{kTaskA, kTaskB, kTaskA, kTaskB}, {kTaskB, kTaskA}, {kTaskA}};
  const int64_t liveBefore = KovJob::GetLiveCount();
  std::vector<KovJob*> jobs(kMaxJobs, nullptr);
  std::atomic<int> next{0};
  std::atomic<int> entered{0};
  std::atomic<bool> stop{false};
  std::atomic<int> changes{0};
  std::vector<std::thread> enterers;
  for (int e = 0; e < kEnterers; ++e) {
    enterers.emplace_back([&] {
      while (!stop.load()) {
        const int i = next.fetch_add(1);
        if (i >= kMaxJobs) return;
        KovJobPlan plan;
        plan.steps = plans[i % 3];
        plan.projectId = 1 + i % 4;
        plan.user = i % 2 ? u"alice" : u"bob";
        jobs[i] = KovJob::Create(5000 + i, plan);
        EXPECT_EQ(mExec.Enter(jobs[i]), S_OK);
        entered.fetch_add(1);
      }
    });
  }
  std::thread churn([&] {
    for (int round = 0; !stop.load(); ++round) {
      switch (round % 6) {
        case 0: EXPECT_EQ(mManager->SetJobPrioritySchemeObject(0, new ByProjectScheme), S_OK); break;
        case 1: EXPECT_EQ(mPU1->SetMaxUserExecutingJobs(2, 1), S_OK); break;
        case 2: EXPECT_EQ(mPU2->SetThreads(1 + round % 4), S_OK); break;
        case 3: EXPECT_EQ(mManager->SetJobPrioritySchemeObject(0, nullptr), S_OK); break;
        case 4: EXPECT_EQ(mPU1->SetMaxUserExecutingJobs(2, 0), S_OK); break;
        default: EXPECT_EQ(mPU1->SetThreads(1 + round % 4), S_OK); break;
      }
      changes.fetch_add(1);
      std::this_thread::yield();
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline && next.load() < kMaxJobs) std::this_thread::yield();
  stop = true;
  for (auto& thread : enterers) thread.join();
  churn.join();
  EXPECT_EQ(mPU1->SetMaxUserExecutingJobs(2, 0), S_OK);
  const int total = entered.load();
  ASSERT_TRUE(mFinished.WaitFor(total)) << mFinished.Get() << " of " << total << " jobs finished";
  std::printf("[ routing under churn ] %d jobs, %zu steps, %d changes\n", total, Runs().size(), changes.load());

  std::map<int32_t, std::vector<int>> stepsSeen;
  for (const StepRun& run : Runs()) stepsSeen[run.job].push_back(run.step);
  int inOrder = 0;
  for (int i = 0; i < total; ++i) {
    const std::vector<int32_t>& plan = plans[i % 3];
    const bool ok = jobs[i]->GetStepsRun() == plan && jobs[i]->GetErrors().empty() &&
                    stepsSeen[jobs[i]->GetId()] == std::vector<int>(plan.begin(), plan.end()) &&
                    jobs[i]->GetJobFinishTime(nullptr);
    inOrder += ok;
    EXPECT_TRUE(ok) << "job " << jobs[i]->GetId();
    if (!ok) break;
  }
  EXPECT_EQ(inOrder, total);
  size_t expectedSteps = 0;
  for (int i = 0; i < total; ++i) expectedSteps += plans[i % 3].size();
  EXPECT_EQ(Runs().size(), expectedSteps);  // no step ran twice, for any job
  // The PUs let go of every job: only the test's references are left.
  int32_t load1 = -1, load2 = -1;
  const auto loadDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    ASSERT_EQ(mPU1->GetLoad(&load1), S_OK);
    ASSERT_EQ(mPU2->GetLoad(&load2), S_OK);
  } while ((load1 != 0 || load2 != 0) && std::chrono::steady_clock::now() < loadDeadline);
  EXPECT_EQ(load1, 0);
  EXPECT_EQ(load2, 0);
  for (int i = 0; i < total; ++i) {
    EXPECT_EQ(jobs[i]->GetRefCount(), 1u) << "job " << jobs[i]->GetId();
    jobs[i]->Release();
  }
  EXPECT_EQ(KovJob::GetLiveCount(), liveBefore);
}

}  // namespace
