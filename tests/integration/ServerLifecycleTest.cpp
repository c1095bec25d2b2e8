// The whole start-up and shut-down sequence of a server, with real threads:
// PUs and command PUs built from a server definition, started, jobs and
// commands run, everything stopped, waited for and destroyed.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "KovHostKit/KovMemDBRole.h"
#include "KovHostKit/KovMemServerDef.h"
#include "KovJob.h"
#include "KovPU.h"
#include "KovThreadMgr.h"
#include "QDataType/Clock.h"
#include "command/KovCommandPU.h"
#include "jobs/KovJobExec.h"
#include "jobs/KovJobManager.h"
#include "pu/PUManager.h"
#include "support/KovTestCounter.h"
#include "support/KovTestJobTask.h"
#include "support/KovTestPUTask.h"
#include "support/LogCapture.h"

namespace {

constexpr int kTaskA = 21;
constexpr int kTaskB = 22;
constexpr uint32_t kWaitMs = 10000;

using KovTest::Counter;

// A gate the blocking job steps wait at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mMutex);
    mOpen = true;
    mCv.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mMutex);
    mCv.wait(lock, [&] { return mOpen; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mCv;
  bool mOpen = false;
};

class CountedCommand : public IKovZunCommand {
 public:
  CountedCommand(int id, Counter& executed) : mId(id), mExecuted(executed) {}
  HRESULT Execute() override {
    mExecuted.Add();
    return S_OK;
  }
  int GetId() override { return mId; }
  int GetType() override { return 1; }
  int GetInfo(KovZunCommandInfo*) override { return 0; }
  void AddRef() override {}
  void Release() override {}

 private:
  int mId;
  Counter& mExecuted;
};

// The host's side of a server: everything in the order the host builds it.
class Server {
 public:
  explicit Server(KovMemServerDef* def) {
    mManager->SetCZunServerDef(def);
    mJobManager = std::make_unique<KovJobManager>(mManager.get(), 8, QSynch::AtomicLong(0));
    mJobManager->Init(&mThreads, new KovTestJobTask);
    mExec.Init(new KovTestJobTask, new KovTestJobTask);
    EXPECT_EQ(mManager->SetJobManager(mJobManager.get()), S_OK);
    EXPECT_EQ(mManager->SetJobExec(&mExec), S_OK);
  }
  // Registers the job tasks and builds and starts every unit.
  void Build(std::function<HRESULT(KovTestJobTask&)> stepA = {}) {
    EXPECT_EQ(mManager->AddJobTask(u"A", kTaskA, new KovTestJobTask(std::move(stepA))), S_OK);
    EXPECT_EQ(mManager->AddJobTask(u"B", kTaskB, new KovTestJobTask), S_OK);
    EXPECT_EQ(mManager->SetJobPrioritySchemeObject(0, new KovJobScheme(1, u"default")), S_OK);
    auto* puTask = KovTest::MakeReEnteringPUTask(mExec, mFinished);
    EXPECT_EQ(mManager->InitPUs(puTask, new KovTestJobTask), S_OK);
    EXPECT_EQ(mManager->InitCommandPUs(), S_OK);
    EXPECT_EQ(mManager->StartPUs(), S_OK);
    EXPECT_EQ(mManager->StartCommandPUs(), S_OK);
  }
  KovJob* AddJob(std::vector<int32_t> steps) {
    KovJobPlan plan;
    plan.steps = std::move(steps);
    plan.projectId = 1;
    KovJob* job = KovJob::Create(mJobManager->GenerateNextJobId(), plan);
    EXPECT_TRUE(SUCCEEDED(mJobManager->Add(job)));
    mJobs.push_back(job);
    return job;
  }
  // Stops, waits for and tears down everything, in the host's order.
  void ShutDown() {
    EXPECT_EQ(mManager->StopPUs(), S_OK);
    EXPECT_EQ(mManager->StopCommandPUs(), S_OK);
    EXPECT_EQ(mManager->WaitForPUsCompletion(kWaitMs), S_OK);
    EXPECT_EQ(mManager->WaitForCommandPUsCompletion(kWaitMs), S_OK);
    for (KovJob* job : mJobs) {
      EXPECT_TRUE(mJobManager->Remove(job->GetJobId()));
      job->Release();
    }
    mJobs.clear();
    mJobManager->Destroy();
    mJobManager.reset();
    mExec.Destroy();
    mManager.reset();
  }
  KovPU* PU(const std::u16string& name) {
    KovPU* pu = nullptr;
    EXPECT_EQ(mManager->GetPU(name, &pu), S_OK);
    return pu;
  }

  KovThreadMgr mThreads;
  std::unique_ptr<PUManager> mManager = std::make_unique<PUManager>(mThreads);
  std::unique_ptr<KovJobManager> mJobManager;
  KovJobExec mExec{mManager.get()};
  Counter mFinished;
  std::vector<KovJob*> mJobs;
};

class ServerLifecycleTest : public KovTest::LoggedTest {
 protected:
  KovComPtr<KovMemServerDef> mDef = KovMemServerDef::Create();
};

TEST_F(ServerLifecycleTest, StartUpRunJobsAndCommandsAndShutDownCleanly) {
  const int64_t liveJobsBefore = KovJob::GetLiveCount();
  auto queue = KovMemQueue::Create(u"Q", 1, 4, 2);
  mDef->AddProcessingUnit(u"PU1", {u"A", u"B"}, queue.Get());
  mDef->AddProcessingUnit(u"PU2", {u"B"}, queue.Get());
  mDef->AddProcessingUnit(u"CommandPU", {}, queue.Get());
  {
    Server server(mDef.Get());
    server.Build();
    // A job PU for "CommandPU" has no task: it is skipped, the command PU
    // of that name is built from it.
    EXPECT_EQ(mLog.Count("Kernel", "Error", "PUManager::InitPUs(): CreatePU() failed for PU: CommandPU, will be ignored."),
              1u);
    GUID guid{};
    guid.Data1 = 0xC0FFEE;
    auto role = KovMemDBRole::Create(1, guid, KovMemQueue::Create(u"Warehouse", 1, 2, 1).Get());
    EXPECT_EQ(server.mManager->AddDBWarehouseQs(role.Get()), S_OK);

    constexpr int kJobs = 20;
    constexpr int kCommands = 20;
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(server.mExec.Enter(server.AddJob({kTaskA, kTaskB, kTaskA})), S_OK);
    Counter executed;
    KovCommandPU* commandPU = nullptr;
    ASSERT_EQ(server.mManager->GetCommandPUbyType(1, &commandPU), S_OK);
    ASSERT_NE(commandPU, nullptr);
    for (int i = 0; i < kCommands; ++i) ASSERT_EQ(commandPU->Enter(new CountedCommand(i + 1, executed)), S_OK);

    ASSERT_TRUE(server.mFinished.WaitFor(kJobs));
    ASSERT_TRUE(executed.WaitFor(kCommands));
    for (KovJob* job : server.mJobs) {
      EXPECT_EQ(job->GetStepsRun(), (std::vector<int32_t>{kTaskA, kTaskB, kTaskA}));
      EXPECT_TRUE(job->GetJobFinishTime(nullptr));
    }
    server.ShutDown();
  }
  EXPECT_EQ(KovJob::GetLiveCount(), liveJobsBefore);
  EXPECT_EQ(mLog.CountContaining("Kernel", "Error", "continuing with other PUs."), 0u);
}

TEST_F(ServerLifecycleTest, BalancingMovesThreadsTowardsTheBusyPUWithinTwoIntervals) {
  QDataType::ScopedManualClock clock;
  mDef->SetNumericSetting(23, 100);
  auto queue = KovMemQueue::Create(u"Q", 0, 8, 2);
  mDef->AddProcessingUnit(u"Busy", {u"A"}, queue.Get());
  mDef->AddProcessingUnit(u"Idle", {u"B"}, queue.Get());
  Server server(mDef.Get());
  Gate gate;
  server.Build([&gate](KovTestJobTask&) {
    gate.Pass();
    return S_OK;
  });
  KovPU* busy = server.PU(u"Busy");
  const int busyThreads = busy->GetThreadCount();
  ASSERT_EQ(busyThreads, 2);

  // Eight jobs wait at step A: the busy PU's load stays at 8 on 2 threads.
  constexpr int kJobs = 8;
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(server.mExec.Enter(server.AddJob({kTaskA})), S_OK);
  int passes = 0;
  for (; passes < 2 && busy->GetThreadCount() <= busyThreads; ++passes) {
    clock->Advance(30 * 1000);
    // Routing a step starts a balancing pass.
    ASSERT_EQ(server.mExec.Enter(server.AddJob({kTaskB})), S_OK);
  }
  EXPECT_GT(busy->GetThreadCount(), busyThreads) << "after " << passes << " intervals";
  EXPECT_GE(mLog.Count("Kernel", "Config Trace", "PUManager::DynamicPUThreadBalance(): AddThreadToMostLoadedQ() for PU <Busy>"),
            1u);
  gate.Open();
  ASSERT_TRUE(server.mFinished.WaitFor(static_cast<int>(server.mJobs.size())));
  server.ShutDown();
}

}  // namespace
