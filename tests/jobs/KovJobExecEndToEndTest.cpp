// The executor with real PUs and worker threads: jobs built from a server
// definition's processing units run their steps on the PUs' threads and come
// back through ReEnter until they finish.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "KovHostKit/KovMemServerDef.h"
#include "KovJob.h"
#include "KovPU.h"
#include "KovThread.h"
#include "KovThreadMgr.h"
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

}  // namespace
