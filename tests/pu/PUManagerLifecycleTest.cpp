/*
 * Starts, stops, waits for and destroys PUs as a group, and checks that one failing unit does not
 * keep the others from being served. Tests script the results of three built units, call a group
 * operation and compare call counts, return code and log. Starting and stopping report a unit's
 * failure only in the log, while waiting also returns the first one. The destruction test makes
 * its own manager and reads counters that outlive it.
 */
#include <algorithm>

#include "pu/PUManagerFixture.h"

namespace {

class PUManagerLifecycleTest : public PUManagerFixture {
 protected:
  // The log is cleared after the build, so a test that counts all records sees just what its own
  // calls wrote.
  void SetUp() override {
    ASSERT_EQ(BuildPUsServingA({u"PU1", u"PU2", u"PU3"}, &mPUs), S_OK);
    mLog.Sink().Clear();
  }
  std::vector<KovScriptedPU*> mPUs;
};

TEST_F(PUManagerLifecycleTest, AUnitFailingToStartOrStopIsLoggedAndTheOthersAreServed) {
  const HRESULT kFail = static_cast<HRESULT>(0x8004309Du);
  // The middle unit fails, so the units before and after it show that the loop goes on. Different
  // codes for start and stop keep the two log lines apart.
  mPUs[1]->mStartResult = kFail;
  mPUs[1]->mStopResult = E_FAIL;
  EXPECT_EQ(mManager->StartPUs(), S_OK);
  EXPECT_EQ(mManager->StopPUs(), S_OK);
  for (KovScriptedPU* pu : mPUs) {
    EXPECT_EQ(pu->mStarts.load(), 1);
    EXPECT_EQ(pu->mStops.load(), 1);
  }
  EXPECT_EQ(mLog.Count("Kernel", "Error",
                       "PUManager::StartPUs(): StartThreads() failed for PU: PU2, HR = 8004309D, continuing with other "
                       "PUs."),
            1u);
  EXPECT_EQ(mLog.Count("Kernel", "Error",
                       "PUManager::StopPUs(): StopThreads() failed for PU: PU2, HR = 80004005, continuing with other "
                       "PUs."),
            1u);
  EXPECT_EQ(mLog.Sink().Records().size(), 2u);
}

// PU1 fails with E_FAIL and PU3 with E_HANDLE; the later code is logged as 80070006 but does not
// replace the result.
TEST_F(PUManagerLifecycleTest, WaitingLogsEveryFailureAndReturnsTheFirst) {
  mPUs[0]->mWaitResult = E_FAIL;
  mPUs[2]->mWaitResult = E_HANDLE;
  EXPECT_EQ(mManager->WaitForPUsCompletion(1500), E_FAIL);
  for (KovScriptedPU* pu : mPUs) {
    ASSERT_EQ(pu->mWaits.load(), 1);
    EXPECT_EQ(pu->Calls().back().a, 1500);  // each unit gets the whole time-out
  }
  EXPECT_EQ(mLog.CountContaining("Kernel", "Error",
                                 "PUManager::WaitForPUsCompletion(): WaitForPUCompletion() failed for PU: "),
            2u);
  EXPECT_EQ(mLog.Count("Kernel", "Error",
                       "PUManager::WaitForPUsCompletion(): WaitForPUCompletion() failed for PU: PU3, HR = 80070006, "
                       "continuing with other PUs."),
            1u);
}

// A scheme that notes the address of each of its kind that is deleted.
class NoticedScheme : public KovJobScheme {
 public:
  NoticedScheme(int id, std::vector<const void*>* pDeleted) : KovJobScheme(id, u"noticed"), mpDeleted(pDeleted) {}
  NoticedScheme(const NoticedScheme& o) = default;
  ~NoticedScheme() override { mpDeleted->push_back(this); }
  // Keeps the type and the list pointer in a copy, so that copies report their deletion too, under
  // their own addresses. The caller owns the copy.
  HRESULT Clone(KovJobScheme** ppCopy) const override {
    if (!ppCopy) return E_POINTER;
    *ppCopy = new NoticedScheme(*this);
    return S_OK;
  }

 private:
  std::vector<const void*>* mpDeleted;
};

TEST(PUManagerDestroyTest, DestructionDeletesEveryUnitPrototypeAndScheme) {
  KovTest::LogCapture log;
  KovThreadMgr threads;
  KovScriptedPU::Scope scope;
  auto manager = std::make_unique<PUManager>(threads);
  auto def = KovMemServerDef::Create();
  auto* taskA = new KovTestJobTask;
  auto* taskB = new KovTestJobTask;
  auto* puTask = new KovTestJobTask;
  auto* checkTask = new KovTestJobTask;
  // The shared records outlive the tasks, so the live counts can still be read after the manager
  // has deleted them.
  const std::vector<std::shared_ptr<KovTestJobTask::Shared>> tasks = {taskA->GetShared(), taskB->GetShared(),
                                                                      puTask->GetShared(), checkTask->GetShared()};
  ASSERT_EQ(manager->AddJobTask(u"A", 1, taskA), S_OK);
  ASSERT_EQ(manager->AddJobTask(u"B", 2, taskB), S_OK);
  std::vector<const void*> schemesDeleted;
  auto* scheme = new NoticedScheme(3, &schemesDeleted);
  ASSERT_EQ(manager->SetJobPrioritySchemeObject(3, scheme), S_OK);
  def->AddProcessingUnit(u"PU1", {u"A", u"B"});
  def->AddProcessingUnit(u"PU2", {u"B"});
  manager->SetCZunServerDef(def.Get());
  ASSERT_EQ(manager->InitPUs(puTask, checkTask), S_OK);
  ASSERT_EQ(manager->InitCommandPUs(), S_OK);
  // The PUs hold copies of the tasks they serve and of the PU task.
  EXPECT_GT(tasks[0]->live.load(), 1);
  EXPECT_GT(tasks[2]->live.load(), 1);
  // Counts this one address, so deleted copies of the scheme do not disturb the result.
  auto deleted = [&] { return std::count(schemesDeleted.begin(), schemesDeleted.end(), scheme); };
  ASSERT_EQ(deleted(), 0);
  // Taken while the manager still holds its reference, so destruction must lower it by exactly
  // one.
  const uint32_t defRefs = def->RefCount();

  manager.reset();
  for (size_t i = 0; i < tasks.size(); ++i) EXPECT_EQ(tasks[i]->live.load(), 0) << "task " << i;
  EXPECT_EQ(deleted(), 1);  // the table's own object went with the manager
  EXPECT_EQ(def->RefCount(), defRefs - 1);
}

// InitPUs is not called, so there is no unit to visit, and the lack of a definition is no error
// here.
TEST(PUManagerLifecycleNoPUTest, WithoutUnitsEveryOperationSucceedsSilently) {
  KovTest::LogCapture log;
  KovThreadMgr threads;
  PUManager manager(threads);
  EXPECT_EQ(manager.StartPUs(), S_OK);
  EXPECT_EQ(manager.StopPUs(), S_OK);
  EXPECT_EQ(manager.WaitForPUsCompletion(10), S_OK);
  EXPECT_EQ(log.Sink().Records().size(), 0u);
}

}  // namespace
