// The whole start-up and shut-down sequence of a server, with real threads:
// PUs and command PUs built from a server definition, started, jobs and
// commands run, everything stopped, waited for and destroyed.

#include <gtest/gtest.h>

#include <atomic>

#include "KovHostKit/KovMemDBRole.h"
#include "KovHostKit/KovMemServerDef.h"
#include "QDataType/Clock.h"
#include "QJob/KovJob.h"
#include "QPU/KovPU.h"
#include "command/FakeCommand.h"
#include "command/KovCommandPU.h"
#include "support/KovTestCounter.h"
#include "support/KovTestGate.h"
#include "support/KovTestServer.h"
#include "support/LogCapture.h"

namespace {

constexpr int kTaskA = KovTest::Server::kTaskA;
constexpr int kTaskB = KovTest::Server::kTaskB;

using KovTest::Counter;
using KovTest::Gate;

// A command that counts its runs in `executed`; the worker deletes it.
KovTest::FakeCommand* MakeCountedCommand(int id, Counter& executed) {
  auto* command = new KovTest::FakeCommand(id, 1);
  command->SetExecute([&executed] {
    executed.Add();
    return S_OK;
  });
  return command;
}

using KovTest::Server;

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
    for (int i = 0; i < kCommands; ++i) ASSERT_EQ(commandPU->Enter(MakeCountedCommand(i + 1, executed)), S_OK);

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
