#include <atomic>
#include <latch>
#include <thread>

#include "KovHostKit/KovMemProjectReference.h"
#include "pu/PUManagerFixture.h"

namespace {

// A scheme that counts how many of its kind are alive.
std::atomic<int> gLiveSchemes{0};
class CountedScheme : public KovJobScheme {
 public:
  explicit CountedScheme(int id) : KovJobScheme(id, u"counted") { ++gLiveSchemes; }
  // Copies must be counted too, since the destructor takes one off for a copy as it does for an
  // original; otherwise each deleted clone would push the counter below the real number.
  CountedScheme(const CountedScheme& o) : KovJobScheme(o) { ++gLiveSchemes; }
  ~CountedScheme() override { --gLiveSchemes; }
  // Goes through the copy constructor so that a clone keeps both the id and the counting type. The
  // copy is a separate heap object which its receiver has to delete.
  HRESULT Clone(KovJobScheme** ppCopy) const override {
    if (!ppCopy) return E_POINTER;
    *ppCopy = new CountedScheme(*this);
    return S_OK;
  }
};

class PUManagerSchemesTest : public PUManagerFixture {
 protected:
  void SetUp() override {
    // The counter is shared by the whole test program, so a leftover from an earlier test must not
    // shift the numbers checked here.
    gLiveSchemes = 0;
    Register({{u"A", 1}});
    mDef->AddProcessingUnit(u"PU1", {u"A"});
    mDef->AddProcessingUnit(u"PU2", {u"A"});
    mDef->AddProcessingUnit(u"PU3", {u"A"});
    // A fatal failure in SetUp() makes gtest skip the test body, so the tests can use the three
    // PUs without checking for them again.
    ASSERT_EQ(Build(), S_OK);
  }
  std::vector<KovScriptedPU*> PUs() { return {PU(u"PU1"), PU(u"PU2"), PU(u"PU3")}; }
};

TEST_F(PUManagerSchemesTest, IndexesOutsideTheTableAreRefusedAndNothingIsSent) {
  // These are the nearest values on either side of the valid range: slot 0 and slot 63 are both
  // accepted in other tests.
  for (int index : {-1, 64}) {
    // Placed on the stack on purpose: a refused call must leave ownership with the caller, and a
    // manager that deleted the object would be deleting stack memory.
    CountedScheme scheme(1);
    EXPECT_EQ(mManager->SetJobPrioritySchemeObject(index, &scheme), E_INVALIDARG);
    // Starting from a non-null pointer proves that the getter clears its output even when it
    // refuses the index.
    KovJobScheme* out = reinterpret_cast<KovJobScheme*>(0x1);
    EXPECT_EQ(mManager->GetJobPrioritySchemeObject(index, &out), E_INVALIDARG);
    EXPECT_EQ(out, nullptr);
  }
  for (KovScriptedPU* pu : PUs()) EXPECT_TRUE(pu->Tables().empty());
  EXPECT_EQ(gLiveSchemes.load(), 0);  // the stack objects stayed ours
}

TEST_F(PUManagerSchemesTest, ReplacingASlotDeletesTheOldObjectAndSendsEveryPUAFreshTable) {
  ASSERT_EQ(mManager->SetJobPrioritySchemeObject(5, new CountedScheme(51)), S_OK);
  ASSERT_EQ(mManager->SetJobPrioritySchemeObject(5, new CountedScheme(52)), S_OK);
  // The first object is gone; the table holds the second; the PUs' copies
  // were taken over (the scripted PUs keep only the ids).
  EXPECT_EQ(gLiveSchemes.load(), 1);
  KovJobScheme* slot = nullptr;
  ASSERT_EQ(mManager->GetJobPrioritySchemeObject(5, &slot), S_OK);
  EXPECT_EQ(slot->GetSchemeId(), 52);
  // Each change sends the complete table, not just the slot that changed. The first recorded table
  // has 51 in slot 5 and the second has 52, while the other slots report -1, the id recorded for
  // an empty slot.
  for (KovScriptedPU* pu : PUs()) {
    auto tables = pu->Tables();
    ASSERT_EQ(tables.size(), 2u);
    for (int i = 0; i < kKovSchemeSlots; ++i) {
      EXPECT_EQ(tables[0][i], i == 5 ? 51 : -1);
      EXPECT_EQ(tables[1][i], i == 5 ? 52 : -1);
    }
  }
  // Emptying the slot deletes the object and still sends a table.
  ASSERT_EQ(mManager->SetJobPrioritySchemeObject(5, nullptr), S_OK);
  EXPECT_EQ(gLiveSchemes.load(), 0);
  for (KovScriptedPU* pu : PUs()) {
    auto tables = pu->Tables();
    ASSERT_EQ(tables.size(), 3u);
    EXPECT_EQ(tables[2][5], -1);
  }
}

// Passing the object already held must not delete it before storing it again. If it did, the slot
// would point to freed memory and the counter would read 0 instead of 1.
TEST_F(PUManagerSchemesTest, SettingASlotToTheObjectItHoldsKeepsItAlive) {
  auto* scheme = new CountedScheme(81);
  ASSERT_EQ(mManager->SetJobPrioritySchemeObject(8, scheme), S_OK);
  ASSERT_EQ(mManager->SetJobPrioritySchemeObject(8, scheme), S_OK);
  // The table still holds the object, alive: the PUs copied it both times.
  KovJobScheme* slot = nullptr;
  ASSERT_EQ(mManager->GetJobPrioritySchemeObject(8, &slot), S_OK);
  EXPECT_EQ(slot, scheme);
  EXPECT_EQ(slot->GetSchemeId(), 81);
  EXPECT_EQ(gLiveSchemes.load(), 1);
  for (KovScriptedPU* pu : PUs()) {
    auto tables = pu->Tables();
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0], tables[1]);
    EXPECT_EQ(tables[1][8], 81);
  }
  // Replaced by another object, it is deleted once; the manager's
  // destruction deletes the other, once.
  ASSERT_EQ(mManager->SetJobPrioritySchemeObject(8, new CountedScheme(82)), S_OK);
  EXPECT_EQ(gLiveSchemes.load(), 1);
  // Destroying the manager here, ahead of the fixture's teardown, lets the counter be read
  // afterwards. It goes from 1 to 0; a second delete of either object would show as a negative
  // number.
  mManager.reset();
  EXPECT_EQ(gLiveSchemes.load(), 0);
}

TEST_F(PUManagerSchemesTest, APURefusingItsTableIsLoggedAndTheOthersStillReceiveTheirs) {
  // The refusing PU was added between the other two, so a loop that stopped at the failure would
  // miss one of them. The refused table is still recorded, hence one table for each of the three.
  PU(u"PU2")->mUpdateConfigurationResult = E_FAIL;
  EXPECT_EQ(mManager->SetJobPrioritySchemeObject(0, new CountedScheme(1)), S_OK);
  EXPECT_EQ(mLog.Count("Kernel", "Error",
                       "PUManager::UpdateConfiguration(): UpdateConfiguration() failed for PU: PU2, HR = 80004005, "
                       "continuing with other PUs."),
            1u);
  for (KovScriptedPU* pu : PUs()) EXPECT_EQ(pu->Tables().size(), 1u);
}

TEST_F(PUManagerSchemesTest, ProjectSettingsReachEveryPUUnlessTheReadFails) {
  // The 7 given to UpdatePUSettings() comes back as the first recorded argument, and the 12 stored
  // under setting 56 as the second.
  auto project = KovMemProjectReference::Create(7);
  project->SetNumericProjectSetting(56, 12);
  ASSERT_EQ(mManager->UpdatePUSettings(7, project.Get()), S_OK);
  for (KovScriptedPU* pu : PUs()) {
    auto calls = pu->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, "SetMaxUserExecutingJobs");
    EXPECT_EQ(calls[0].a, 7);
    EXPECT_EQ(calls[0].b, 12);
  }
  // With the read of setting 56 failing, the error is returned before a PU is called, so the
  // number of recorded calls stays at 1.
  project->FailSetting().Arm(E_HANDLE, 56);
  EXPECT_EQ(mManager->UpdatePUSettings(7, project.Get()), E_HANDLE);
  for (KovScriptedPU* pu : PUs()) EXPECT_EQ(pu->Calls().size(), 1u);
}

TEST(PUManagerSchemesNoPUTest, WithoutPUsOnlyTheTableChanges) {
  KovTest::LogCapture log;
  KovThreadMgr threads;
  PUManager manager(threads);
  EXPECT_EQ(manager.SetJobPrioritySchemeObject(63, new KovJobScheme(3)), S_OK);
  KovJobScheme* slot = nullptr;
  ASSERT_EQ(manager.GetJobPrioritySchemeObject(63, &slot), S_OK);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->GetSchemeId(), 3);
  // An untouched slot is no error: the getter succeeds and overwrites the pointer left from slot
  // 63 with null.
  ASSERT_EQ(manager.GetJobPrioritySchemeObject(0, &slot), S_OK);
  EXPECT_EQ(slot, nullptr);
}

}  // namespace

namespace {

// Schemes set while PUs are being created: every PU ends up with the last
// table, whichever of the two came first.
TEST(PUManagerSchemesConcurrencyTest, EveryPUCreatedDuringSchemeChangesGetsTheLastTable) {
  KovTest::LogCapture log;
  KovThreadMgr threads;
  KovScriptedPU::Scope scope;
  PUManager manager(threads);
  ASSERT_EQ(manager.AddJobTask(u"A", 1, new KovTestJobTask), S_OK);
  ASSERT_EQ(manager.InitPUs(new KovTestJobTask, new KovTestJobTask), E_FAIL);  // no definition: prototypes only
  constexpr int kPUs = 30;
  constexpr int kChanges = 60;
  // Both threads wait here until the other has arrived, which makes the two loops likely to
  // overlap instead of running one after the other.
  std::latch start(2);
  std::thread creator([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kPUs; ++i) {
      // The 30 names differ in their second character, running from "PA" (i = 0) to "P^" (i = 29).
      auto unit = KovMemProcessingUnit::Create(std::u16string{u'P', static_cast<char16_t>(u'A' + i)}, {u"A"});
      EXPECT_EQ(manager.CreatePU(unit->GetName(), unit.Get()), S_OK);
    }
  });
  std::thread setter([&] {
    start.arrive_and_wait();
    for (int i = 1; i <= kChanges; ++i) EXPECT_EQ(manager.SetJobPrioritySchemeObject(5, new KovJobScheme(i)), S_OK);
  });
  creator.join();
  setter.join();
  std::vector<KovPU*>* list = nullptr;
  ASSERT_EQ(manager.GetPUList(&list), S_OK);
  // The caller owns the returned vector but not the PUs in it, so only the list is freed here.
  std::unique_ptr<std::vector<KovPU*>> pus(list);
  ASSERT_EQ(pus->size(), static_cast<size_t>(kPUs));
  for (KovPU* pu : *pus) {
    auto* scripted = static_cast<KovScriptedPU*>(pu);
    auto tables = scripted->Tables();
    // A PU registered after the last change has been sent no table, so what it received at
    // construction counts. Otherwise the last table sent does. Ids run from 1 to 60, so both must
    // end at 60.
    const int last = tables.empty() ? scripted->GetReceived().schemeSlots[5] : tables.back()[5];
    EXPECT_EQ(last, kChanges) << std::string(pu->GetName().begin(), pu->GetName().end());
  }
}

}  // namespace

namespace {

// The same, made certain: the scheme changes while the PU is being
// constructed, after its table was copied and before it is registered.
TEST(PUManagerSchemesConcurrencyTest, APUBuiltAcrossASchemeChangeIsSentTheNewTable) {
  KovTest::LogCapture log;
  KovThreadMgr threads;
  KovScriptedPU::Scope scope;
  PUManager manager(threads);
  ASSERT_EQ(manager.AddJobTask(u"A", 1, new KovTestJobTask), S_OK);
  ASSERT_EQ(manager.InitPUs(new KovTestJobTask, new KovTestJobTask), E_FAIL);
  // The hook changes the scheme from inside CreatePU(), which gives the same interleaving on each
  // run without a second thread.
  scope.onCreate = [&manager](KovScriptedPU&) {
    EXPECT_EQ(manager.SetJobPrioritySchemeObject(5, new KovJobScheme(7)), S_OK);
  };
  auto unit = KovMemProcessingUnit::Create(u"P", {u"A"});
  ASSERT_EQ(manager.CreatePU(u"P", unit.Get()), S_OK);
  KovPU* pu = nullptr;
  ASSERT_EQ(manager.GetPU(u"P", &pu), S_OK);
  auto* scripted = static_cast<KovScriptedPU*>(pu);
  EXPECT_EQ(scripted->GetReceived().schemeSlots[5], -1);  // copied before the change
  auto tables = scripted->Tables();
  // Exactly one table makes up for the change: the PU was not yet registered when the hook's call
  // sent its tables, so this one comes from its registration.
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0][5], 7);
}

}  // namespace

namespace {

// Project settings sent while PUs are being created: every PU registered
// before a call receives that call's value, and nothing races.
TEST(PUManagerSchemesConcurrencyTest, ProjectSettingsSentWhilePUsAreCreatedReachEveryRegisteredPU) {
  KovTest::LogCapture log;
  KovThreadMgr threads;
  KovScriptedPU::Scope scope;
  PUManager manager(threads);
  ASSERT_EQ(manager.AddJobTask(u"A", 1, new KovTestJobTask), S_OK);
  ASSERT_EQ(manager.InitPUs(new KovTestJobTask, new KovTestJobTask), E_FAIL);
  auto project = KovMemProjectReference::Create(7);
  project->SetNumericProjectSetting(56, 12);
  constexpr int kPUs = 30;
  std::latch start(2);
  std::atomic<bool> created{false};
  std::thread creator([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kPUs; ++i) {
      auto unit = KovMemProcessingUnit::Create(std::u16string{u'P', static_cast<char16_t>(u'A' + i)}, {u"A"});
      // EXPECT rather than ASSERT matters here: a fatal failure would leave the lambda before the
      // flag is set, and the updater would loop forever.
      EXPECT_EQ(manager.CreatePU(unit->GetName(), unit.Get()), S_OK);
    }
    created = true;
  });
  std::thread updater([&] {
    start.arrive_and_wait();
    while (!created.load()) EXPECT_EQ(manager.UpdatePUSettings(7, project.Get()), S_OK);
  });
  creator.join();
  updater.join();
  // The updater may see the flag before it has reached the last PUs, or before its first call.
  // This call, made with both threads joined, guarantees at least one recorded call per PU.
  ASSERT_EQ(manager.UpdatePUSettings(7, project.Get()), S_OK);  // after the last creation
  std::vector<KovPU*>* list = nullptr;
  ASSERT_EQ(manager.GetPUList(&list), S_OK);
  std::unique_ptr<std::vector<KovPU*>> pus(list);
  ASSERT_EQ(pus->size(), static_cast<size_t>(kPUs));
  for (KovPU* pu : *pus) {
    auto calls = static_cast<KovScriptedPU*>(pu)->Calls();
    ASSERT_FALSE(calls.empty());
    // How many calls a PU received depends on timing, so only their contents are checked.
    for (const auto& c : calls) {
      EXPECT_EQ(c.op, "SetMaxUserExecutingJobs");
      EXPECT_EQ(c.a, 7);
      EXPECT_EQ(c.b, 12);
    }
  }
}

}  // namespace
