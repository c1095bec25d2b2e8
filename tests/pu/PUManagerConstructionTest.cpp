/*
 * Builds PUs from an in-memory server definition and checks what each one received, what was
 * logged and what was left behind. A test registers job tasks, lists processing units in mDef and
 * calls Build, which passes the definition and two task prototypes to InitPUs; the scripted PUs
 * show their input through GetReceived. Tasks must be registered and failures armed before Build,
 * since the PUs are created during that call. Some tests call CreatePU directly to see a unit's
 * result code, which InitPUs only logs.
 */
#include "QLog/LogRecord.h"
#include "pu/PUManagerFixture.h"

namespace {

class PUManagerConstructionTest : public PUManagerFixture {};

// A scheme whose id shows which object a copy came from.
KovJobScheme* Scheme(int id) { return new KovJobScheme(id, u"scheme"); }

// The lambda captures nothing, so it converts to a plain function pointer, which a test can
// compare with the one the tasks were initialised with.
KovJobDataFactory TestFactory() {
  return [](const KovJob*, int, KovJobData**) -> HRESULT { return S_OK; };
}

// PU ids are handed out in definition order from 100, and task names are resolved to ids: A and B
// become {1, 2} for PU1, B alone becomes {2} for PU2.
TEST_F(PUManagerConstructionTest, TwoProcessingUnitsBecomePUsServingTheirTasks) {
  auto shared = Register({{u"A", 1}, {u"B", 2}});
  const KovJobDataFactory factory = TestFactory();
  ASSERT_EQ(mManager->SetJobDataFactory(factory), S_OK);
  auto* pu1Config = mDef->AddProcessingUnit(u"PU1", {u"A", u"B"});
  mDef->AddProcessingUnit(u"PU2", {u"B"});
  // The 7 stored here must come back as PU1's threadWaitLimit, in place of the default of 2.
  mDef->SetNumericSetting(24, 7);
  // An invented address, good for comparison but not for dereferencing. It is set before Build
  // because the PU is given the pointer when it is created.
  auto* dependencies = reinterpret_cast<DependencyManager*>(0x40);
  ASSERT_EQ(mManager->SetDependencyManager(dependencies), S_OK);
  ASSERT_EQ(Build(), S_OK);

  KovScriptedPU* pu1 = PU(u"PU1");
  KovScriptedPU* pu2 = PU(u"PU2");
  ASSERT_NE(pu1, nullptr);
  ASSERT_NE(pu2, nullptr);
  const auto& r1 = pu1->GetReceived();
  EXPECT_EQ(r1.id, 100);
  EXPECT_EQ(pu2->GetReceived().id, 101);
  EXPECT_EQ(r1.taskIds, (std::vector<int>{1, 2}));
  EXPECT_EQ(pu2->GetReceived().taskIds, (std::vector<int>{2}));
  EXPECT_EQ(r1.names, (std::list<std::u16string>{u"Startup", u"PUList", u"PU1"}));
  EXPECT_TRUE(r1.hasPUTask);
  EXPECT_TRUE(r1.hasCheckTask);
  EXPECT_FALSE(r1.hasMaintenanceTask);
  EXPECT_EQ(r1.displayPeriodicity, 0u);
  EXPECT_EQ(r1.dependencyManager, dependencies);
  EXPECT_TRUE(r1.flag);
  EXPECT_EQ(r1.config, pu1Config);
  EXPECT_EQ(r1.threadWaitLimit, 7);
  EXPECT_EQ(r1.wareHouseSchemeId, -1);

  // A is served by PU1 only, B by both (PU1 first while loads tie).
  KovPU* chosen = nullptr;
  ASSERT_EQ(mManager->GetPUbyJobTask(1, &chosen), S_OK);
  EXPECT_EQ(chosen, pu1);
  // B is served by both units, so a load of 2 on PU1 sends it to the lighter PU2.
  pu1->mLoad = 2;
  ASSERT_EQ(mManager->GetPUbyJobTask(2, &chosen), S_OK);
  EXPECT_EQ(chosen, pu2);
  // Each PU has its own copies; each task copy was prepared with the job
  // data factory.
  EXPECT_EQ(mPUTask->clones.load(), 2);
  EXPECT_EQ(mCheckTask->clones.load(), 2);
  EXPECT_EQ(shared[0]->inits.load(), 1);
  EXPECT_EQ(shared[1]->inits.load(), 2);
  EXPECT_EQ(shared[1]->lastFactory.load(), factory);
}

TEST_F(PUManagerConstructionTest, CreationIsLoggedWithTheExactTexts) {
  Register({{u"A", 1}, {u"B", 2}});
  mDef->AddProcessingUnit(u"PU1", {u"A", u"B"});
  ASSERT_EQ(Build(), S_OK);

  // Each task name is followed by a space, so A and B end as "A B ." with a blank before the full
  // stop. The 300 and 0 are the defaults, as this test sets neither value.
  const std::string creating =
      "PUManager::CreatePU: Creating PU:PU1, Unit Id:100, MaintenanceFrequency:300 seconds, "
      "DisplayPeriodicity:0 seconds, tasks:A B .";
  EXPECT_EQ(mLog.Count("Kernel", "Scope Trace", creating), 1u);
  EXPECT_EQ(mLog.Count("Kernel", "Info", creating), 1u);
  EXPECT_EQ(mLog.Count("Kernel", "Scope Trace",
                       "PUManager::InitPUs: DefaultPriorityScheme:0, DefaultMinThreadsPerQ:2, "
                       "DefaultMaxThreadsPerQ:4, DefaultMaintenanceFrequency:300, DefaultDisplayPeriodicity:0"),
            1u);
  EXPECT_EQ(mLog.Count("Kernel", "Config Trace", "PUManager::InitPUs: Number of ProcessingUnits: 1"), 1u);
  EXPECT_EQ(mLog.Count("Kernel", "Scope Trace", "PUManager::InitPUs: ProcessingUnit 1: PU1"), 1u);

  // The trace lines, in order, with their source forms.
  std::vector<std::pair<std::string, std::string>> trace;
  for (const QLog::LogRecord& r : mLog.Sink().Records()) {
    if (r.component == "Kernel" && r.level == "Trace") trace.emplace_back(r.text, r.source);
  }
  // The source is the expression given to the logging call: a variable's name where the text was
  // assembled, the quoted literal where it was fixed.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Begin CreatePU : PU1", "lMemString"},
      {"Before Creating new KovPU", "L\"Before Creating new KovPU\""},
      {"After Creating new KovPU", "L\"After Creating new KovPU\""},
      {"End CreatePU : PU1", "lMemString"}};
  EXPECT_EQ(trace, expected);
  auto info = mLog.Find("Creating PU:PU1");
  ASSERT_TRUE(info.has_value());
  // rfind with position 0 tests for a prefix. The source keeps the placeholder %1 where the text
  // already has PU1.
  EXPECT_EQ(info->source.rfind("_T(\"PUManager::CreatePU: Creating PU:%1", 0), 0u);
}

// A task can drop out in two ways: Missing was not registered, and Bad is copied but its
// initialisation fails. PU1 keeps A and is built; Empty loses both its tasks and is refused, which
// does not stop InitPUs.
TEST_F(PUManagerConstructionTest, UnusableTasksAreLeftOutAndTheRestBuildsThePU) {
  auto shared = Register({{u"A", 1}, {u"Bad", 2}});
  // Copies share this record with the prototype, so the failure set here reaches the copies made
  // later during Build.
  shared[1]->initResult = E_FAIL;
  mDef->AddProcessingUnit(u"PU1", {u"A", u"Missing", u"Bad"});
  mDef->AddProcessingUnit(u"Empty", {u"Missing", u"Bad"});
  mDef->AddProcessingUnit(u"PU3", {u"A"});
  ASSERT_EQ(Build(), S_OK);

  EXPECT_EQ(mLog.Count("Kernel", "Warning",
                       "PUManager::CreatePU: CreateZunTask failed for PU:PU1,task:Missing. Ignoring the task."),
            1u);
  EXPECT_EQ(mLog.Count("Kernel", "Error",
                       "PUManager::CreatePU: Task initialization failed for PU:PU1,task:Bad. Ignoring the task."),
            1u);
  EXPECT_EQ(PU(u"PU1")->GetReceived().taskIds, (std::vector<int>{1}));
  EXPECT_EQ(mLog.Count("Kernel", "Error", "PUManager::CreatePU: No valid tasks for PU:Empty. Ignoring the PU."), 1u);
  EXPECT_EQ(mLog.Count("Kernel", "Error", "PUManager::InitPUs(): CreatePU() failed for PU: Empty, will be ignored."),
            1u);
  KovPU* empty = reinterpret_cast<KovPU*>(0x1);
  EXPECT_EQ(mManager->GetPU(u"Empty", &empty), E_KOV_PU_NOT_FOUND);
  // InitPUs went on: the third PU exists, with the next id.
  EXPECT_EQ(PU(u"PU3")->GetReceived().id, 101);
  // The copies that were discarded are gone (prototypes and PU1's, PU3's
  // copies of A remain; nothing of Bad but its prototype).
  EXPECT_EQ(shared[1]->live.load(), 1);
  EXPECT_EQ(shared[0]->live.load(), 3);
}

// The scheme ids 44 and 99 differ from their slots 4 and 9, so mixing up slot and id would show.
// Slot 4 becomes the warehouse scheme just for the unit that lists ZunQueryEngineServerTask,
// though both units receive it among their slots.
TEST_F(PUManagerConstructionTest, TheQueryEngineTaskGivesItsPUACopyOfSchemeFour) {
  Register({{u"ZunQueryEngineServerTask", 40}, {u"A", 1}});
  ASSERT_EQ(mManager->SetJobPrioritySchemeObject(4, Scheme(44)), S_OK);
  ASSERT_EQ(mManager->SetJobPrioritySchemeObject(9, Scheme(99)), S_OK);
  mDef->AddProcessingUnit(u"QE", {u"A", u"ZunQueryEngineServerTask"});
  mDef->AddProcessingUnit(u"Plain", {u"A"});
  ASSERT_EQ(Build(), S_OK);

  const auto& qe = PU(u"QE")->GetReceived();
  EXPECT_EQ(qe.wareHouseSchemeId, 44);
  EXPECT_EQ(PU(u"Plain")->GetReceived().wareHouseSchemeId, -1);
  // Every new PU receives copies of the occupied slots and null elsewhere.
  for (const auto* r : {&qe, &PU(u"Plain")->GetReceived()}) {
    for (int i = 0; i < kKovSchemeSlots; ++i) {
      EXPECT_EQ(r->schemeSlots[i], i == 4 ? 44 : i == 9 ? 99 : -1) << i;
    }
  }
  // The table keeps its own objects.
  KovJobScheme* slot = nullptr;
  ASSERT_EQ(mManager->GetJobPrioritySchemeObject(4, &slot), S_OK);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->GetSchemeId(), 44);
}

TEST_F(PUManagerConstructionTest, TheQueryEngineTaskWithoutSchemeFourGivesNoWarehouseScheme) {
  Register({{u"ZunQueryEngineServerTask", 40}});
  mDef->AddProcessingUnit(u"QE", {u"ZunQueryEngineServerTask"});
  ASSERT_EQ(Build(), S_OK);
  EXPECT_EQ(PU(u"QE")->GetReceived().wareHouseSchemeId, -1);
}

// A failure while listing units ends InitPUs with a code, unlike a failing CreatePU, which is
// logged and skipped. PUs built before the failure stay registered.
TEST_F(PUManagerConstructionTest, HostFailuresWhileListingUnitsAreLoggedAndReturned) {
  struct Case {
    const char* what;
    std::function<void(KovMemServerDef&)> arm;
    HRESULT expected;
    std::string message;
    size_t pusBuilt;
  };
  const HRESULT kFail = static_cast<HRESULT>(0x80070005u);
  // S_FALSE without a collection counts as a failure and turns into E_FAIL, logged as 80004005.
  // The logged index counts from 1, so at index 2 PU1 is already built; Get(1) counts from 0 and
  // names that same second unit.
  const std::vector<Case> cases = {
      {"get_ProcessingUnits", [&](KovMemServerDef& d) { d.FailGetProcessingUnits().Arm(kFail); }, kFail,
       "PUManager::InitPUs: get_ProcessingUnits from ICZunServerDef failed: 80070005", 0},
      {"no collection", [&](KovMemServerDef& d) { d.FailGetProcessingUnits().Arm(S_FALSE); }, E_FAIL,
       "PUManager::InitPUs: get_ProcessingUnits from ICZunServerDef failed: 80004005", 0},
      {"Count", [&](KovMemServerDef& d) { d.GetProcessingUnits()->FailCount().Arm(kFail); }, kFail,
       "PUManager::InitPUs: Count from ICZunProcessingUnits failed: 80070005", 0},
      {"ItemByIndex 2", [&](KovMemServerDef& d) { d.GetProcessingUnits()->FailItemByIndex().Arm(kFail, 2); }, kFail,
       "PUManager::InitPUs: ItemByIndex from ICZunProcessingUnits failed: index = 2, RC=80070005", 1},
      {"get_Name 2", [&](KovMemServerDef& d) { d.GetProcessingUnits()->Get(1)->FailGetName().Arm(kFail); }, kFail,
       "PUManager::InitPUs: Name from ICZunProcessingUnit failed: index = 2, RC=80070005", 1},
  };
  for (const Case& c : cases) {
    auto manager = std::make_unique<PUManager>(mThreadMgr);
    auto def = KovMemServerDef::Create();
    ASSERT_EQ(manager->AddJobTask(u"A", 1, new KovTestJobTask), S_OK);
    def->AddProcessingUnit(u"PU1", {u"A"});
    def->AddProcessingUnit(u"PU2", {u"A"});
    def->AddProcessingUnit(u"PU3", {u"A"});
    c.arm(*def.Get());
    manager->SetCZunServerDef(def.Get());
    mLog.Sink().Clear();
    EXPECT_EQ(manager->InitPUs(new KovTestJobTask, new KovTestJobTask), c.expected) << c.what;
    EXPECT_EQ(mLog.Count("Kernel", "Error", c.message), 1u) << c.what;
    // GetPUList allocates the vector and the caller deletes it; the PUs in it still belong to the
    // manager.
    std::vector<KovPU*>* list = nullptr;
    ASSERT_EQ(manager->GetPUList(&list), S_OK);
    EXPECT_EQ(list->size(), c.pusBuilt) << c.what;
    delete list;
  }
}

// Build is not used because it would set a definition. InitPUs fails with E_FAIL, yet CreatePU
// still works when it is given a unit directly.
TEST_F(PUManagerConstructionTest, WithoutAServerDefinitionNothingIsBuiltAndTheDefaultsStillServe) {
  Register({{u"A", 1}});
  EXPECT_EQ(mManager->InitPUs(new KovTestJobTask, new KovTestJobTask), E_FAIL);
  EXPECT_EQ(mLog.Count("Kernel", "Error", "PUManager::InitPUs: get_ProcessingUnits from ICZunServerDef failed: 80004005"),
            1u);
  // A PU built directly takes its thread wait limit from the defaults (2).
  auto unit = KovMemProcessingUnit::Create(u"Direct", {u"A"});
  ASSERT_EQ(mManager->CreatePU(u"Direct", unit.Get()), S_OK);
  EXPECT_EQ(PU(u"Direct")->GetReceived().threadWaitLimit, 2);
}

// Build runs with no units listed, so InitPUs succeeds without creating a PU and CreatePU can then
// be called directly. A host failure in reading the list or its count is returned unchanged, while
// a null unit and an empty task list have codes of their own.
TEST_F(PUManagerConstructionTest, ReadingAProcessingUnitReportsEachFailure) {
  Register({{u"A", 1}});
  ASSERT_EQ(Build(), S_OK);
  const HRESULT kFail = static_cast<HRESULT>(0x80070005u);

  EXPECT_EQ(mManager->CreatePU(u"Null", nullptr), E_INVALIDARG);
  EXPECT_EQ(mLog.Count("Kernel", "Error", "PUManager::CreatePU: NULL ICZunProcessingUnit interface pointer!, PUName:Null."),
            1u);

  auto noTasks = KovMemProcessingUnit::Create(u"NoTasks", {u"A"});
  noTasks->FailGetTasks().Arm(kFail);
  EXPECT_EQ(mManager->CreatePU(u"NoTasks", noTasks.Get()), kFail);
  EXPECT_EQ(mLog.Count("Kernel", "Error", "PUManager::CreatePU: ICZunProcessingUnit::get_Tasks failed!, PUName:NoTasks."),
            1u);

  auto badCount = KovMemProcessingUnit::Create(u"BadCount", {u"A"});
  badCount->GetTaskList()->FailCount().Arm(kFail);
  EXPECT_EQ(mManager->CreatePU(u"BadCount", badCount.Get()), kFail);
  EXPECT_EQ(mLog.Count("Kernel", "Error", "PUManager::CreatePU: ICZunTaskList::Count failed!, PUName:BadCount."), 1u);

  auto zero = KovMemProcessingUnit::Create(u"Zero", {});
  EXPECT_EQ(mManager->CreatePU(u"Zero", zero.Get()), E_KOV_NO_VALID_TASKS);
  EXPECT_EQ(mLog.Count("Kernel", "Error",
                       "PUManager::CreatePU: ICZunTaskList::Count returned a tasklist size of 0, PUName:Zero."),
            1u);

  auto items = KovMemProcessingUnit::Create(u"Items", {u"A", u"A"});
  // The failure strikes the first read and is then spent: index 0 is lost, index 1 still yields A,
  // and the PU is built with one task. Task indexes in the log count from 0, unit indexes from 1.
  items->GetTaskList()->FailItemByIndex().Arm(kFail, 1);
  EXPECT_EQ(mManager->CreatePU(u"Items", items.Get()), S_OK);
  EXPECT_EQ(mLog.Count("Kernel", "Error",
                       "PUManager::CreatePU: ICZunTaskList::ItemByIndex failed, index =  0, PUName:Items."),
            1u);
  EXPECT_EQ(PU(u"Items")->GetReceived().taskIds, (std::vector<int>{1}));
}

// A job PU reads its thread counts from its unit's queue, falling back to
// the defaults. When that queue cannot be read, the PU is still built (with
// the defaults) and the failure is logged as the command PU logs it: the
// numbered queue-structure message naming the PU.
TEST_F(PUManagerConstructionTest, AQueueThatCannotBeReadIsLoggedAndThePUStillBuilt) {
  Register({{u"A", 1}});
  ASSERT_EQ(Build(), S_OK);
  struct Case {
    const char16_t* name;
    bool hasQueue;
    std::function<void(KovMemProcessingUnit&)> arm;
    bool logged;
  };
  const HRESULT kFail = static_cast<HRESULT>(0x80070005u);
  // A missing queue and unset counts are normal and stay silent; a failing call is logged even if
  // the unit has no queue. NoQueueFails uses a different code, E_HANDLE, and expects the same
  // message.
  const Case cases[] = {
      {u"Readable", true, [](KovMemProcessingUnit&) {}, false},
      {u"NoQueue", false, [](KovMemProcessingUnit&) {}, false},
      {u"CountsUnset", true,
       [](KovMemProcessingUnit& u) {
         u.GetQueue()->SetMinThreads(std::nullopt);
         u.GetQueue()->SetMaxThreads(std::nullopt);
         u.GetQueue()->SetThreads(std::nullopt);
       },
       false},
      {u"QueueFails", true, [&](KovMemProcessingUnit& u) { u.FailGetQueue().Arm(kFail); }, true},
      {u"NoQueueFails", false, [&](KovMemProcessingUnit& u) { u.FailGetQueue().Arm(E_HANDLE); }, true},
      {u"CountsFail", true, [&](KovMemProcessingUnit& u) { u.GetQueue()->FailAll().Arm(kFail); }, true},
  };
  for (const Case& c : cases) {
    const std::string name(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    SCOPED_TRACE(name);
    mLog.Sink().Clear();
    auto queue = KovMemQueue::Create(u"Q", 1, 4, 2);
    auto unit = KovMemProcessingUnit::Create(c.name, {u"A"}, c.hasQueue ? queue.Get() : nullptr);
    c.arm(*unit.Get());
    // The cases share one manager, so each needs its own PU name; a repeated name would be
    // refused.
    ASSERT_EQ(mManager->CreatePU(c.name, unit.Get()), S_OK);
    KovScriptedPU* pu = PU(c.name);
    ASSERT_NE(pu, nullptr);
    EXPECT_EQ(pu->GetReceived().config, unit.Get());
    std::vector<QLog::LogRecord> structureErrors;
    for (const QLog::LogRecord& r : mLog.Sink().Records()) {
      if (r.messageId == static_cast<uint32_t>(KOVQ_QSTRUCTURE_ERROR)) structureErrors.push_back(r);
    }
    ASSERT_EQ(structureErrors.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      const QLog::LogRecord& r = structureErrors[0];
      EXPECT_EQ(r.component, "Kernel");
      EXPECT_EQ(r.level, "Error");
      EXPECT_EQ(r.source, "KOVQ_QSTRUCTURE_ERROR");
      EXPECT_EQ(r.text, "Message 0x800436DC: " + name);
    }
  }
}

// The scripted PU throws for the names in throwFor. The exception is logged once, InitPUs adds its
// own failure line, goes on to PU2 and still returns S_OK.
TEST_F(PUManagerConstructionTest, APUWhoseConstructionThrowsIsReportedAndItsIdIsNotReused) {
  Register({{u"A", 1}});
  mScope.throwFor = {u"PU1"};
  mDef->AddProcessingUnit(u"PU1", {u"A"});
  mDef->AddProcessingUnit(u"PU2", {u"A"});
  ASSERT_EQ(Build(), S_OK);

  auto records = mLog.Sink().Records();
  size_t caught = 0;
  for (const auto& r : records) {
    if (r.messageId == static_cast<uint32_t>(KOV_EXCEPTION_CAUGHT)) {
      ++caught;
      EXPECT_EQ(r.level, "Error");
      EXPECT_EQ(r.source, "KOV_EXCEPTION_CAUGHT");
    }
  }
  EXPECT_EQ(caught, 1u);
  EXPECT_EQ(mLog.Count("Kernel", "Error", "PUManager::InitPUs(): CreatePU() failed for PU: PU1, will be ignored."), 1u);
  // The id 100 was used up before the exception and is not given back, in contrast to a unit
  // refused for lack of tasks.
  EXPECT_EQ(PU(u"PU2")->GetReceived().id, 101);
  // Everything prepared for PU1 was discarded: only PU2's copies remain.
  EXPECT_EQ(mPUTask->live.load(), 2);
  EXPECT_EQ(mCheckTask->live.load(), 2);
}

// This form takes finished parts instead of reading them from a unit, so a null second argument
// does not lead to E_INVALIDARG as in the two-argument form. The exception comes back as a result
// code.
TEST_F(PUManagerConstructionTest, TheBuildingFormReturnsTheBaseExceptionCode) {
  Register({{u"A", 1}});
  ASSERT_EQ(Build(), S_OK);
  mScope.throwFor = {u"Thrown"};
  // The arrays and tasks are handed over with the call: nothing here deletes them, although no PU
  // results.
  auto* ids = new int[1]{1};
  auto** tasks = new KovJobTask*[1]{new KovTestJobTask};
  EXPECT_EQ(mManager->CreatePU(u"Thrown", nullptr, 300, 0, 1, ids, tasks, new KovTestJobTask, new KovTestJobTask),
            E_KOV_BASE_EXCEPTION);
}

// The first unit keeps the name and the id 100; the second is refused as a duplicate, and InitPUs
// still succeeds.
TEST_F(PUManagerConstructionTest, APUWhoseNameIsTakenIsNeitherRegisteredNorRouted) {
  Register({{u"A", 1}});
  mDef->AddProcessingUnit(u"Same", {u"A"});
  mDef->AddProcessingUnit(u"Same", {u"A"});
  ASSERT_EQ(Build(), S_OK);
  EXPECT_EQ(mLog.Count("Kernel", "Error", "PUManager::InitPUs(): CreatePU() failed for PU: Same, will be ignored."), 1u);
  std::vector<KovPU*>* list = nullptr;
  ASSERT_EQ(mManager->GetPUList(&list), S_OK);
  ASSERT_EQ(list->size(), 1u);
  KovPU* registered = (*list)[0];
  delete list;
  EXPECT_EQ(registered->GetId(), 100);
  // Whatever the loads, only the registered PU is ever chosen.
  static_cast<KovScriptedPU*>(registered)->mLoad = 50;
  // With a load of 50 on the registered PU, a refused one left in the routing list would be
  // lighter and would win.
  KovPU* chosen = nullptr;
  ASSERT_EQ(mManager->GetPUbyJobTask(1, &chosen), S_OK);
  EXPECT_EQ(chosen, registered);
  EXPECT_EQ(mPUTask->live.load(), 2);  // the refused PU's copy went with it
}

}  // namespace
