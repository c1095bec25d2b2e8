/*
 * Checks how PUManager hands the queue of a database role to the processing units, both when
 * adding and when updating it. The manager reads the queue from the role first and gives up before
 * reaching a PU if that fails; after that, one PU's refusal is logged and the rest are still
 * served. Three scripted PUs record the operations they receive, and Ops() reduces these to short
 * strings that can be compared.
 */
#include "KovHostKit/KovMemDBRole.h"
#include "QBase/Base.h"
#include "pu/PUManagerFixture.h"

namespace {

class PUManagerWarehouseTest : public PUManagerFixture {
 protected:
  void SetUp() override {
    ASSERT_EQ(BuildPUsServingA({u"PU1", u"PU2", u"PU3"}, &mPUs), S_OK);
    mGuid.Data1 = 0x12345678;
    mGuid.Data4[7] = 0xAB;
    // The PUs are given the queue under the text form of the role's GUID, not under the
    // "Warehouse" name of the queue object. Ops() relies on this to tell the role's queue from
    // another.
    mQueueName = QBase::Guid2String(mGuid);
    mQueue = KovMemQueue::Create(u"Warehouse", 1, 4, 2);
    mRole = KovMemDBRole::Create(3, mGuid, mQueue.Get());
  }
  // The queue operations each PU received, as "op name".
  std::vector<std::string> Ops(KovScriptedPU* pu) {
    std::vector<std::string> ops;
    for (const auto& c : pu->Calls()) ops.push_back(c.op + (c.name == mQueueName ? " role" : " other"));
    return ops;
  }

  std::vector<KovScriptedPU*> mPUs;
  GUID mGuid{};
  std::u16string mQueueName;
  KovComPtr<KovMemQueue> mQueue;
  KovComPtr<KovMemDBRole> mRole;
};

TEST_F(PUManagerWarehouseTest, EveryPUGetsTheRoleQueueAndARefusalIsOnlyLogged) {
  mPUs[1]->mAddQResult = E_OUTOFMEMORY;
  EXPECT_EQ(mManager->AddDBWarehouseQs(mRole.Get()), S_OK);
  for (KovScriptedPU* pu : mPUs) EXPECT_EQ(Ops(pu), std::vector<std::string>{"AddTopLevelQ role"});
  EXPECT_EQ(mLog.Count("Kernel", "Error",
                       "PUManager::AddDBWarehouseQs(): AddTopLevelQ() failed for PU: PU2, HR = 0x8007000E, continuing "
                       "with other PUs."),
            1u);
  // The result is the last PU's own answer when it succeeded...
  mPUs[2]->mAddQResult = static_cast<HRESULT>(2);
  EXPECT_EQ(mManager->AddDBWarehouseQs(mRole.Get()), 2);
  // ...and 0 when the last PU refused.
  mPUs[2]->mAddQResult = E_FAIL;
  // The 0 is not carried over from an earlier PU: a refusal by the last one resets the result.
  EXPECT_EQ(mManager->AddDBWarehouseQs(mRole.Get()), S_OK);
}

// S_FALSE has the value 1 and makes the manager follow the update with an add, as PU2's two
// operations show. A real failure such as PU3's is logged and not followed by an add.
TEST_F(PUManagerWarehouseTest, AnUpdateAnsweredByOneAddsTheQueueInstead) {
  mPUs[0]->mUpdateQResult = S_OK;
  mPUs[1]->mUpdateQResult = S_FALSE;
  mPUs[2]->mUpdateQResult = E_FAIL;
  EXPECT_EQ(mManager->UpdateDBWarehouseQs(mRole.Get()), S_OK);
  EXPECT_EQ(Ops(mPUs[0]), std::vector<std::string>{"UpdateTopLevelQ role"});
  EXPECT_EQ(Ops(mPUs[1]), (std::vector<std::string>{"UpdateTopLevelQ role", "AddTopLevelQ role"}));
  EXPECT_EQ(Ops(mPUs[2]), std::vector<std::string>{"UpdateTopLevelQ role"});
  // The message names AddTopLevelQ() for a failed update too.
  EXPECT_EQ(mLog.Count("Kernel", "Error",
                       "PUManager::AddDBWarehouseQs(): AddTopLevelQ() failed for PU: PU3, HR = 0x80004005, continuing "
                       "with other PUs."),
            1u);
}

// A role queue whose thread counts cannot be read is reported once per call
// (the PUs fall back to their defaults without a word) and still reaches
// every PU; a readable one is not reported.
TEST_F(PUManagerWarehouseTest, AQueueWhoseThreadCountsCannotBeReadIsReportedAndStillGiven) {
  const struct {
    const char* what;
    std::function<HRESULT(ICZunDBRole*)> call;
    const char* op;
  } calls[] = {
      {"add", [&](ICZunDBRole* r) { return mManager->AddDBWarehouseQs(r); }, "AddTopLevelQ role"},
      {"update", [&](ICZunDBRole* r) { return mManager->UpdateDBWarehouseQs(r); }, "UpdateTopLevelQ role"},
  };
  const std::string queueName(mQueueName.begin(), mQueueName.end());
  for (const auto& c : calls) {
    for (const bool readable : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.what << (readable ? ", readable" : ", unreadable"));
      // Emptied for each pass so that the message count below belongs to a single call.
      mLog.Sink().Clear();
      std::vector<size_t> before;
      // The PUs go on collecting operations through all four passes, so the number seen so far
      // marks where this pass begins.
      for (KovScriptedPU* pu : mPUs) before.push_back(Ops(pu).size());
      auto queue = KovMemQueue::Create(u"Warehouse", 1, 4, 2);
      // Makes the reads of the queue object fail, while its role can still be read and hand it
      // over.
      if (!readable) queue->FailAll().Arm(E_FAIL);
      auto role = KovMemDBRole::Create(5, mGuid, queue.Get());
      EXPECT_EQ(c.call(role.Get()), S_OK);
      EXPECT_EQ(mLog.Count("Kernel", "Error", "Message 0x800436DC: " + queueName), readable ? 0u : 1u);
      for (size_t i = 0; i < mPUs.size(); ++i) {
        const std::vector<std::string> ops = Ops(mPUs[i]);
        EXPECT_EQ(std::vector<std::string>(ops.begin() + static_cast<std::ptrdiff_t>(before[i]), ops.end()),
                  std::vector<std::string>{c.op});
      }
    }
  }
}

TEST_F(PUManagerWarehouseTest, ARoleThatCannotBeReadTouchesNoPU) {
  struct Case {
    const char* what;
    std::function<void(KovMemDBRole&)> arm;
    HRESULT expected;
  } cases[] = {
      {"no object information", [](KovMemDBRole& r) { r.SetOffersObjectInfo(false); }, E_NOINTERFACE},
      {"queue read fails", [](KovMemDBRole& r) { r.FailGetQueue().Arm(E_HANDLE); }, E_HANDLE},
      {"no queue", [](KovMemDBRole& r) { r.SetQueue(nullptr); }, S_OK},
  };
  for (const Case& c : cases) {
    auto role = KovMemDBRole::Create(4, mGuid, mQueue.Get());
    c.arm(*role.Get());
    EXPECT_EQ(mManager->AddDBWarehouseQs(role.Get()), c.expected) << c.what;
    EXPECT_EQ(mManager->UpdateDBWarehouseQs(role.Get()), c.expected) << c.what;
  }
  EXPECT_EQ(mManager->AddDBWarehouseQs(nullptr), E_POINTER);
  // Checked once at the end because the recordings accumulate: three cases with two calls each,
  // plus the null role, make seven calls of which none may have reached a PU.
  for (KovScriptedPU* pu : mPUs) EXPECT_TRUE(pu->Calls().empty());
}

}  // namespace
