#include "pu/PUManagerFixture.h"

namespace {

class PUManagerLifecycleTest : public PUManagerFixture {
 protected:
  void SetUp() override {
    Register({{u"A", 1}});
    for (const char16_t* name : {u"PU1", u"PU2", u"PU3"}) mDef->AddProcessingUnit(name, {u"A"});
    ASSERT_EQ(Build(), S_OK);
    mPUs = {PU(u"PU1"), PU(u"PU2"), PU(u"PU3")};
    mLog.Sink().Clear();
  }
  std::vector<KovScriptedPU*> mPUs;
};

TEST_F(PUManagerLifecycleTest, AUnitFailingToStartOrStopIsLoggedAndTheOthersAreServed) {
  const HRESULT kFail = static_cast<HRESULT>(0x8004309Du);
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
