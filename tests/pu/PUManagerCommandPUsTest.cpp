/*
 * Checks how PUManager creates, finds, starts, stops, balances and destroys its command PUs, which
 * run on real sub-pools and not on scripted ones. A pool factory installed by the fixture gives a
 * chosen number of new pools a fault, so a test arms the fault first and then lets the manager
 * create the command PU that is to have it. Their ids come from the counter that the job PUs use,
 * which is why many tests check exact ids from 100 upwards. The second group of tests adds the
 * manual clock and three scripted job PUs, against whose average load a command PU is balanced.
 */
#include <atomic>

#include "QBase/Message.h"
#include "QDataType/Clock.h"
#include "QThread/KovRecurrentTask.h"
#include "QThread/KovSubThreadPool.h"
#include "command/KovCommandPU.h"
#include "pu/CommandPUMaintenanceTask.h"
#include "pu/PUManagerFixture.h"

namespace {

// A host command that does nothing but count its deletion.
class NoOpCommand : public IKovZunCommand {
 public:
  // `deleted` may be null; otherwise the counter must outlive the command, since the destructor
  // writes to it.
  explicit NoOpCommand(int id, std::atomic<int>* deleted = nullptr) : mId(id), mDeleted(deleted) {}
  ~NoOpCommand() override {
    if (mDeleted) ++*mDeleted;
  }
  HRESULT Execute() override { return S_OK; }
  int GetId() override { return mId; }
  int GetType() override { return 0; }
  int GetInfo(KovZunCommandInfo*) override { return 0; }
  // Reference counting is switched off, so a command from `new` goes away only when its holder
  // deletes it. That is what lets the destructor count deletions.
  void AddRef() override {}
  void Release() override {}

 private:
  int mId;
  std::atomic<int>* mDeleted;
};

// Sub-pool doubles: a pool that answers false to one lifecycle operation
// (after doing the work, so that nothing is left running), or whose
// construction throws.
enum class PoolFault { None, Start, ReleaseAll, Wait, Throw };
std::atomic<PoolFault> gFault{PoolFault::None};
// Shared by the whole process like gFault, so the fixture sets both back before each test.
std::atomic<int> gFaultyPoolsLeft{0};  // how many new pools get the fault

class FaultyPool : public KovSubThreadPool {
 public:
  FaultyPool(PoolFault fault, std::u16string name, KovThreadMgr& mgr, int id, int threadCount, int minThreads,
             int maxThreads, KovTask* task, bool ownsTasks, bool startNow)
      : KovSubThreadPool(std::move(name), mgr, id, threadCount, minThreads, maxThreads, task, ownsTasks, startNow),
        mFault(fault) {}
  // The base call stands on the left of && in these overrides, so the real work is done before the
  // fault turns the answer to false. The other way round, a faulty ReleaseAll() would skip the
  // release and leave threads running.
  bool Start() override { return KovSubThreadPool::Start() && mFault != PoolFault::Start; }
  bool ReleaseAll() override { return KovSubThreadPool::ReleaseAll() && mFault != PoolFault::ReleaseAll; }
  bool WaitForThreadsCompletion(uint32_t ms) override {
    return KovSubThreadPool::WaitForThreadsCompletion(ms) && mFault != PoolFault::Wait;
  }

 private:
  // Fixed when the pool is built: a later Fault() call changes new pools only and leaves existing
  // ones as they are.
  const PoolFault mFault;
};

KovSubThreadPool* FaultyPoolFactory(std::u16string name, KovThreadMgr& mgr, int id, int threadCount, int minThreads,
                                    int maxThreads, KovTask* task, bool ownsTasks, bool startNow) {
  PoolFault fault = PoolFault::None;
  // fetch_sub() returns the value before the subtraction. With a count of 1 the first pool sees 1
  // and gets the fault, the second sees 0 and gets none. The counter then runs on below zero,
  // which does no harm because Fault() sets it anew.
  if (gFaultyPoolsLeft.fetch_sub(1) > 0) fault = gFault.load();
  // Thrown before any pool exists, so nothing has to be freed. The name is still intact here; it
  // is moved from only in the statement below.
  if (fault == PoolFault::Throw) throw QBase::Message(u"no pool for " + name);
  return new FaultyPool(fault, std::move(name), mgr, id, threadCount, minThreads, maxThreads, task, ownsTasks,
                        startNow);
}

class PUManagerCommandPUsTest : public PUManagerFixture {
 protected:
  PUManagerCommandPUsTest() {
    gFault = PoolFault::None;
    gFaultyPoolsLeft = 0;
    // Has to be installed before a test creates command PUs, since their pools are to come from
    // this factory.
    SetKovSubThreadPoolFactory(&FaultyPoolFactory);
  }
  ~PUManagerCommandPUsTest() override {
    // Threads that were started must be told to stop and then waited for before the manager goes.
    // Tests that start none leave mStarted false and skip this.
    if (mStarted) {
      (void)mManager->StopCommandPUs();
      (void)mManager->WaitForCommandPUsCompletion(10000);
    }
    mManager.reset();
    // The factory is a global setting, so it is taken out again, after the manager and its pools
    // are gone; otherwise later tests would get FaultyPool too.
    SetKovSubThreadPoolFactory(nullptr);
  }
  // The next `count` command PUs get the fault.
  static void Fault(PoolFault fault, int count = 1) {
    gFault = fault;
    gFaultyPoolsLeft = count;
  }
  // Returns null after a failed lookup and records the failure without ending the test, so callers
  // that go on to use the pointer check it first where it may be missing.
  KovCommandPU* CommandPU(const std::u16string& name) {
    KovCommandPU* pu = nullptr;
    EXPECT_EQ(mManager->GetCommandPU(name, &pu), S_OK);
    return pu;
  }
  // Gives -1 when the pool cannot be had, which keeps that apart from a real pool with 0 threads.
  // `pu` must not be null.
  static int PoolSize(KovCommandPU* pu) {
    KovThreadPool* pool = nullptr;
    return SUCCEEDED(pu->GetThreadPool(&pool)) && pool ? pool->Size() : -1;
  }
  // A "CommandPU" processing unit with a small pool of two threads.
  void AddCommandUnit(const std::u16string& name = u"CommandPU") {
    // The last argument is the thread count. The queue keeps its name whatever the unit is called,
    // so the tests that pass another unit name vary that name alone.
    auto queue = KovMemQueue::Create(u"CommandPU", 1, 4, 2);
    mDef->AddProcessingUnit(name, {u"A"}, queue.Get());
  }
  // Set by a test as soon as it has called StartCommandPUs(); the destructor relies on it.
  bool mStarted = false;
};

TEST_F(PUManagerCommandPUsTest, PUsAndCommandPUsShareOneIdCounter) {
  Register({{u"A", 1}});
  mDef->AddProcessingUnit(u"PU1", {u"A"});
  mDef->AddProcessingUnit(u"PU2", {u"A"});
  AddCommandUnit(u"Commands");  // a job PU; not the command PU's unit
  ASSERT_EQ(Build(), S_OK);
  // Counting starts at 100 and the job PUs come first: PU1 has 100, PU2 has 101 and Commands 102,
  // which leaves 103 and 104 for the two command PUs.
  EXPECT_EQ(PU(u"Commands")->GetReceived().id, 102);
  EXPECT_EQ(mManager->InitCommandPUs(), S_OK);
  int id = 0;
  ASSERT_EQ(mManager->GetCommandPUId(u"CommandPU", &id), S_OK);
  EXPECT_EQ(id, 103);
  ASSERT_EQ(mManager->GetCommandPUId(u"PerfCountersCommandPU", &id), S_OK);
  EXPECT_EQ(id, 104);
  std::u16string name;
  ASSERT_EQ(mManager->GetCommandPUName(104, name), S_OK);
  EXPECT_EQ(name, u"PerfCountersCommandPU");
  KovCommandPU* byId = nullptr;
  ASSERT_EQ(mManager->GetCommandPU(103, &byId), S_OK);
  EXPECT_EQ(byId, CommandPU(u"CommandPU"));
  EXPECT_EQ(mLog.Count("Kernel", "Trace", "Begin CreateCommandPU : CommandPU"), 1u);
  EXPECT_EQ(mLog.Count("Kernel", "Trace", "End CreateCommandPU : PerfCountersCommandPU"), 1u);
  EXPECT_EQ(mLog.Count("Kernel", "Trace", "Before Creating new KovCommandPU"), 2u);
}

TEST_F(PUManagerCommandPUsTest, IdsOneHundredAndOneThenTwoAndThreeForTheCommandPUs) {
  Register({{u"A", 1}});
  mDef->AddProcessingUnit(u"PU1", {u"A"});
  AddCommandUnit();
  ASSERT_EQ(Build(), S_OK);
  ASSERT_EQ(mManager->InitCommandPUs(), S_OK);
  EXPECT_EQ(PU(u"PU1")->GetReceived().id, 100);
  // The unit named CommandPU serves twice: Build() makes a job PU of it with id 101, and
  // InitCommandPUs() reads it again as the configuration of the command PU with id 102.
  EXPECT_EQ(PU(u"CommandPU")->GetReceived().id, 101);
  int id = 0;
  ASSERT_EQ(mManager->GetCommandPUId(u"CommandPU", &id), S_OK);
  EXPECT_EQ(id, 102);
  ASSERT_EQ(mManager->GetCommandPUId(u"PerfCountersCommandPU", &id), S_OK);
  EXPECT_EQ(id, 103);
  // The general command PU was configured from the unit of its name (two
  // threads), the performance one with its fixed five.
  EXPECT_EQ(PoolSize(CommandPU(u"CommandPU")), 2);
  EXPECT_EQ(PoolSize(CommandPU(u"PerfCountersCommandPU")), 5);
}

TEST_F(PUManagerCommandPUsTest, OnlyAUnitNamedExactlyCommandPUConfiguresIt) {
  Register({{u"A", 1}});
  AddCommandUnit(u"commandpu");
  ASSERT_EQ(Build(), S_OK);
  ASSERT_EQ(mManager->InitCommandPUs(), S_OK);
  // Without configuration the command PU takes its default pool.
  EXPECT_EQ(PoolSize(CommandPU(u"CommandPU")), KovCommandPU::kDefaultThreads);
}

TEST_F(PUManagerCommandPUsTest, WithoutAServerDefinitionBothCommandPUsAreBuilt) {
  EXPECT_EQ(mManager->InitCommandPUs(), S_OK);
  // No definition was handed to the manager, so there are no units to search. That is logged once,
  // and creation goes on without a configuration.
  EXPECT_EQ(mLog.Count("Kernel", "Error", "PUManager::InitPUs: get_ProcessingUnits from ICZunServerDef failed: 0"),
            1u);
  EXPECT_NE(CommandPU(u"CommandPU"), nullptr);
  EXPECT_NE(CommandPU(u"PerfCountersCommandPU"), nullptr);
}

TEST_F(PUManagerCommandPUsTest, AFailingDefinitionStillBuildsBothCommandPUs) {
  const HRESULT kFail = static_cast<HRESULT>(0x80070005u);
  struct Case {
    const char* what;
    // Arms the failure on a finished definition: the get_Name case reaches for the first unit,
    // which must have been added by then.
    std::function<void(KovMemServerDef&)> arm;
    std::string message;  // on Kernel / Error; empty when none
    int commandThreads;   // the pool "CommandPU" was built with
  };
  // The walk counts units from 1 while Get() counts from 0, so both armed units are "Other", the
  // one before CommandPU. If ItemByIndex fails, the walk ends there and the default pool is used.
  // If only the name is missing, the three threads of "Other" are taken, and the two of CommandPU
  // are not reached.
  const std::vector<Case> cases = {
      {"Count fails", [&](KovMemServerDef& d) { d.GetProcessingUnits()->FailCount().Arm(kFail); }, "",
       KovCommandPU::kDefaultThreads},
      {"ItemByIndex 1 fails", [&](KovMemServerDef& d) { d.GetProcessingUnits()->FailItemByIndex().Arm(kFail, 1); },
       "PUManager::InitPUs: ItemByIndex from ICZunProcessingUnits failed: index = 1, RC=80070005",
       KovCommandPU::kDefaultThreads},
      // The unit whose name did not come back is taken as the configuration.
      {"get_Name 1 fails", [&](KovMemServerDef& d) { d.GetProcessingUnits()->Get(0)->FailGetName().Arm(kFail); },
       "PUManager::InitPUs: Name from ICZunProcessingUnit failed: index = 1, RC=80070005", 3},
      {"nothing fails", [](KovMemServerDef&) {}, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mManager = std::make_unique<PUManager>(mThreadMgr);
    mDef = KovMemServerDef::Create();
    auto other = KovMemQueue::Create(u"Other", 1, 4, 3);
    mDef->AddProcessingUnit(u"Other", {u"A"}, other.Get());
    AddCommandUnit();  // two threads
    c.arm(*mDef.Get());
    mManager->SetCZunServerDef(mDef.Get());
    // Drops what the earlier cases and the setup logged, so the error count below belongs to this
    // InitCommandPUs() call.
    mLog.Sink().Clear();
    EXPECT_EQ(mManager->InitCommandPUs(), S_OK);
    const size_t errors = mLog.Sink().CountIf([](const QLog::LogRecord& r) { return r.level == "Error"; });
    if (c.message.empty()) {
      EXPECT_EQ(errors, 0u);
    } else {
      EXPECT_EQ(errors, 1u);
      EXPECT_EQ(mLog.Count("Kernel", "Error", c.message), 1u);
    }
    ASSERT_NE(CommandPU(u"CommandPU"), nullptr);
    EXPECT_EQ(PoolSize(CommandPU(u"CommandPU")), c.commandThreads);
    ASSERT_NE(CommandPU(u"PerfCountersCommandPU"), nullptr);
    EXPECT_EQ(PoolSize(CommandPU(u"PerfCountersCommandPU")), 5);
  }
}

TEST_F(PUManagerCommandPUsTest, TheMaintenanceTaskRepeatsEveryMaintenancePeriod) {
  AddCommandUnit();
  mManager->SetCZunServerDef(mDef.Get());
  ASSERT_EQ(mManager->InitCommandPUs(), S_OK);
  for (const char16_t* name : {u"CommandPU", u"PerfCountersCommandPU"}) {
    KovCommandPU* pu = CommandPU(name);
    ASSERT_NE(pu, nullptr);
    // The command PU holds the maintenance task inside a recurrent wrapper, so the cast checks the
    // wrapper and GetTask() leads to the task itself.
    auto* recurrent = dynamic_cast<const KovRecurrentTask*>(pu->GetMaintenanceTask());
    ASSERT_NE(recurrent, nullptr);
    EXPECT_EQ(recurrent->GetPeriodMs(), 300000u);
    int id = 0;
    ASSERT_EQ(pu->GetId(&id), S_OK);
    EXPECT_EQ(recurrent->GetId(), id);
    EXPECT_NE(dynamic_cast<CommandPUMaintenanceTask*>(recurrent->GetTask()), nullptr);
  }
  // The building form takes the frequency it is given.
  ASSERT_EQ(mManager->CreateCommandPU(u"Extra", nullptr, 7, 0u, 1, 1, 1), S_OK);
  auto* recurrent = dynamic_cast<const KovRecurrentTask*>(CommandPU(u"Extra")->GetMaintenanceTask());
  ASSERT_NE(recurrent, nullptr);
  // The frequency is given in seconds and the period kept in milliseconds: 7 becomes 7000, just as
  // the 300000 above stands for 300 seconds.
  EXPECT_EQ(recurrent->GetPeriodMs(), 7000u);
}

TEST(CommandPUMaintenanceTaskTest, RunsWithoutEffectAndClones) {
  CommandPUMaintenanceTask task;
  EXPECT_EQ(task.Run(), S_OK);
  EXPECT_EQ(task.Clone(nullptr), E_POINTER);
  KovTask* copy = nullptr;
  ASSERT_EQ(task.Clone(&copy), S_OK);
  // Clone() hands over a new object that the caller has to delete, so it goes into a unique_ptr at
  // once.
  std::unique_ptr<KovTask> owned(copy);
  EXPECT_NE(dynamic_cast<CommandPUMaintenanceTask*>(owned.get()), nullptr);
  EXPECT_NE(owned.get(), &task);
}

TEST_F(PUManagerCommandPUsTest, LookupsByTypeAndTheFirstCommandPU) {
  // A non-null value that is only compared and not dereferenced: it shows that the lookup sets the
  // pointer to null itself when there is no command PU.
  KovCommandPU* pu = reinterpret_cast<KovCommandPU*>(0x1);
  EXPECT_EQ(mManager->GetCommandPU(&pu), S_FALSE);
  EXPECT_EQ(pu, nullptr);
  EXPECT_EQ(mManager->GetCommandPUbyType(92, -1, &pu), E_KOV_PU_NOT_FOUND);
  AddCommandUnit();
  mManager->SetCZunServerDef(mDef.Get());
  ASSERT_EQ(mManager->InitCommandPUs(), S_OK);
  ASSERT_EQ(mManager->GetCommandPU(&pu), S_OK);
  EXPECT_EQ(pu, CommandPU(u"CommandPU"));
  struct Case {
    int type, subtype;
    const char16_t* expected;
  } cases[] = {{92, -1, u"PerfCountersCommandPU"}, {92, 0, u"CommandPU"}, {5, -1, u"CommandPU"}};
  // Type 92 and subtype -1 are needed together to reach the performance command PU; 92 with
  // subtype 0 and 5 with subtype -1 both end at the general one. The form without a subtype,
  // called below, also gives the general one for 92.
  for (const Case& c : cases) {
    ASSERT_EQ(mManager->GetCommandPUbyType(c.type, c.subtype, &pu), S_OK);
    EXPECT_EQ(pu, CommandPU(c.expected)) << c.type << "/" << c.subtype;
  }
  ASSERT_EQ(mManager->GetCommandPUbyType(92, &pu), S_OK);
  EXPECT_EQ(pu, CommandPU(u"CommandPU"));
  EXPECT_EQ(mManager->GetCommandPU(u"commandpu", &pu), E_KOV_PU_NOT_FOUND);
  int id = 0;
  EXPECT_EQ(mManager->GetCommandPUId(u"Nope", &id), E_KOV_PU_NOT_FOUND);
  EXPECT_EQ(id, -1);
  // An unknown id is answered differently from an unknown name: S_OK with a null pointer, so a
  // caller has to test the pointer and not just the result.
  EXPECT_EQ(mManager->GetCommandPU(4242, &pu), S_OK);
  EXPECT_EQ(pu, nullptr);
  std::u16string name = u"previous";
  EXPECT_TRUE(FAILED(mManager->GetCommandPUName(4242, name)));
  EXPECT_EQ(name, u"previous");  // an unknown id leaves the name as it was
  // Build() was not called, so the command PUs have ids 100 and 101 and 102 is unknown. E_POINTER
  // for it shows that the missing output pointer is reported even where the id would not be found.
  for (HRESULT hr : {mManager->GetCommandPUId(u"CommandPU", nullptr), mManager->GetCommandPU(u"CommandPU", nullptr),
                     mManager->GetCommandPU(102, nullptr), mManager->GetCommandPU(static_cast<KovCommandPU**>(nullptr))})
    EXPECT_EQ(hr, E_POINTER);
}

TEST_F(PUManagerCommandPUsTest, ACommandPUWhoseConstructionThrowsIsNotRegistered) {
  AddCommandUnit();  // its configuration's reference must not stay behind
  mManager->SetCZunServerDef(mDef.Get());
  Fault(PoolFault::Throw);
  // The fault is armed for one pool, and CommandPU is created first, so it takes it.
  // InitCommandPUs() only logs the failure, while a direct CreateCommandPU() call, as at the end
  // of this test, returns it.
  EXPECT_EQ(mManager->InitCommandPUs(), S_OK);
  EXPECT_EQ(mLog.Count("Kernel", "Error", "Exception caught: PUManager::CreateCommandPU. Message: no pool for CommandPUQ."),
            1u);
  KovCommandPU* pu = nullptr;
  EXPECT_EQ(mManager->GetCommandPU(u"CommandPU", &pu), E_KOV_PU_NOT_FOUND);
  // The next one was still built, with the next id (101: 100 is not reused).
  int id = 0;
  ASSERT_EQ(mManager->GetCommandPUId(u"PerfCountersCommandPU", &id), S_OK);
  EXPECT_EQ(id, 101);
  Fault(PoolFault::Throw);
  EXPECT_EQ(mManager->CreateCommandPU(u"Thrown", nullptr, 1, 1, 1), E_KOV_BASE_EXCEPTION);
}

TEST_F(PUManagerCommandPUsTest, ASecondCommandPUOfATakenNameIsDestroyed) {
  AddCommandUnit();
  mManager->SetCZunServerDef(mDef.Get());
  ASSERT_EQ(mManager->InitCommandPUs(), S_OK);
  KovCommandPU* first = CommandPU(u"CommandPU");
  ASSERT_EQ(mManager->InitCommandPUs(), S_OK);  // refused twice, ids 102, 103 drawn
  EXPECT_EQ(CommandPU(u"CommandPU"), first);
  ASSERT_EQ(mManager->CreateCommandPU(u"Next", nullptr, 1, 1, 1), S_OK);
  int id = 0;
  ASSERT_EQ(mManager->GetCommandPUId(u"Next", &id), S_OK);
  // The first call drew 100 and 101 and the refused second one 102 and 103. An id is used up even
  // when the command PU is not kept, so this one gets 104.
  EXPECT_EQ(id, 104);
}

TEST_F(PUManagerCommandPUsTest, LifecycleFailuresNameTheCommandPUAndTheWalkGoesOn) {
  AddCommandUnit();
  mManager->SetCZunServerDef(mDef.Get());
  Fault(PoolFault::ReleaseAll);
  ASSERT_EQ(mManager->InitCommandPUs(), S_OK);
  // EXPECT and not ASSERT: an ASSERT that failed would leave the test before mStarted is set, and
  // the destructor would then not stop the threads that did start.
  EXPECT_EQ(mManager->StartCommandPUs(), S_OK);
  mStarted = true;
  // The failure of one command PU does not change the result, which stays S_OK; it can be seen
  // only in the log.
  EXPECT_EQ(mManager->StopCommandPUs(), S_OK);
  EXPECT_EQ(mLog.Count("Kernel", "Error",
                       "PUManager::StopPUs(): StopThreads() failed for CommandPU: CommandPU, HR = 80043095, continuing "
                       "with other PUs."),
            1u);
  // The other command PU was stopped all the same: its wait succeeds.
  EXPECT_EQ(mManager->WaitForCommandPUsCompletion(10000), S_OK);
}

TEST_F(PUManagerCommandPUsTest, StartAndWaitFailuresAreLoggedAndTheFirstWaitFailureReturned) {
  AddCommandUnit();
  mManager->SetCZunServerDef(mDef.Get());
  Fault(PoolFault::Start);
  ASSERT_EQ(mManager->InitCommandPUs(), S_OK);
  // Start failures are handled like stop failures: logged, but not returned. Only the wait further
  // down passes a failure on to its caller.
  EXPECT_EQ(mManager->StartCommandPUs(), S_OK);
  mStarted = true;
  EXPECT_EQ(mLog.Count("Kernel", "Error",
                       "PUManager::StartCommandPUs(): StartThreads() failed for PU: CommandPU, HR = 8004309D, "
                       "continuing with other PUs."),
            1u);
  // A command PU whose wait fails: logged, the first failure returned.
  ASSERT_EQ(mManager->StopCommandPUs(), S_OK);
  // Armed only now, after the first two command PUs have their pools, so "Slow" alone gets the
  // fault and the name in the log is certain.
  Fault(PoolFault::Wait);
  ASSERT_EQ(mManager->CreateCommandPU(u"Slow", nullptr, 1, 1, 1), S_OK);
  EXPECT_EQ(mManager->WaitForCommandPUsCompletion(10000), E_KOV_WAIT_FOR_THREADS_FAILED);
  EXPECT_EQ(mLog.Count("Kernel", "Error",
                       "PUManager::WaitForCommandPUsCompletion(): WaitForPUCompletion() failed for PU: Slow, HR = "
                       "8004309E, continuing with other PUs."),
            1u);
}

TEST_F(PUManagerCommandPUsTest, DestructionDeletesTheCommandsStillQueued) {
  AddCommandUnit();
  mManager->SetCZunServerDef(mDef.Get());
  ASSERT_EQ(mManager->InitCommandPUs(), S_OK);
  std::atomic<int> deleted{0};
  // The command PUs are not started, so no thread can take the command out of the queue before the
  // manager is destroyed.
  ASSERT_EQ(CommandPU(u"CommandPU")->Enter(new NoOpCommand(1, &deleted)), S_OK);
  // Destroys the manager here and not in the fixture's destructor, because `deleted` is a local
  // that would be gone by then.
  mManager.reset();
  EXPECT_EQ(deleted.load(), 1);
}

}  // namespace

namespace {

constexpr int64_t kSecond = 1000;

// Command-PU balancing against scripted job PUs of loads 0, 4 and 8 on two
// threads each (average ratio 2), on the manual clock.
class PUManagerCmdBalancingTest : protected ManualClockFirst, public PUManagerCommandPUsTest {
 protected:
  PUManagerCmdBalancingTest() {
    // Has to come before the PUs are built, since they belong to the manager that builds them and
    // would go with the old one.
    mManager = std::make_unique<PUManager>(mThreadMgr);  // on the manual clock
    // Command PUs need a higher level than job PUs: 199 still leaves them alone, as the first test
    // below shows.
    mDef->SetNumericSetting(23, 200);
    std::vector<KovScriptedPU*> pus;
    EXPECT_EQ(BuildPUsServingA({u"P1", u"P2", u"P3"}, &pus), S_OK);
    int load = 0;
    for (KovScriptedPU* pu : pus) {
      pu->SetPoolSize(2);
      pu->mLoad = load;
      load += 4;
    }
  }
  // A command PU with `threads` threads and `queued` commands waiting.
  KovCommandPU* Make(const std::u16string& name, int threads, int queued) {
    EXPECT_EQ(mManager->CreateCommandPU(name, nullptr, 1, 8, threads), S_OK);
    KovCommandPU* pu = CommandPU(name);
    // The command PU is not started, so the commands stay in the queue and count as its load when
    // a pass reads it: 6 commands on 2 threads give a ratio of 3.
    for (int i = 0; i < queued; ++i) EXPECT_EQ(pu->Enter(new NoOpCommand(i + 1)), S_OK);
    return pu;
  }
};

TEST_F(PUManagerCmdBalancingTest, BelowLevelTwoHundredNothingHappens) {
  KovCommandPU* pu = Make(u"Cmd", 1, 6);
  mDef->SetNumericSetting(23, 199);
  mClock->Advance(60 * kSecond);
  EXPECT_EQ(mManager->DynamicCmdPUThreadBalance(pu), S_OK);
  // One thread would be topped up at level 200. That the size stays 1 shows that the level is
  // checked before the top-up and not only before the pass.
  EXPECT_EQ(PoolSize(pu), 1);
}

TEST_F(PUManagerCmdBalancingTest, TheTopUpRunsWithinTheIntervalAndThePassAfterIt) {
  KovCommandPU* pu = Make(u"Cmd", 1, 0);
  mClock->Advance(29 * kSecond);
  EXPECT_EQ(mManager->DynamicCmdPUThreadBalance(pu), S_FALSE);
  EXPECT_EQ(PoolSize(pu), 2);  // topped up by one
  mClock->Advance(1 * kSecond);
  // Ratio 0 against the average 2: one thread goes.
  EXPECT_EQ(mManager->DynamicCmdPUThreadBalance(pu), S_OK);
  EXPECT_EQ(PoolSize(pu), 1);
  EXPECT_EQ(mLog.Count("Kernel", "Config Trace",
                       "PUManager::DynamicPUThreadBalance(): ReleaseThreadFromLeastLoadedQ() for PU <Cmd>"),
            1u);
  // The next pass waits for the interval again.
  EXPECT_EQ(mManager->DynamicCmdPUThreadBalance(pu), S_FALSE);
}

TEST_F(PUManagerCmdBalancingTest, ABusyCommandPUGainsAThread) {
  KovCommandPU* pu = Make(u"Cmd", 2, 6);  // ratio 3
  mClock->Advance(30 * kSecond);
  // The ratio of 3 is compared with the average of 2 over the job PUs, so one thread is added and
  // the pool grows from 2 to 3.
  EXPECT_EQ(mManager->DynamicCmdPUThreadBalance(pu), S_OK);
  EXPECT_EQ(PoolSize(pu), 3);
  EXPECT_EQ(mLog.Count("Kernel", "Config Trace",
                       "PUManager::DynamicPUThreadBalance(): AddThreadToMostLoadedQ() for PU <Cmd>"),
            1u);
}

TEST_F(PUManagerCmdBalancingTest, ACommandPUWithNoThreadAndNoLoadHasRatioZero) {
  // Configured with a queue that starts no thread.
  auto queue = KovMemQueue::Create(u"CommandPU", 0, 4, 0);
  auto unit = KovMemProcessingUnit::Create(u"Cmd", {}, queue.Get());
  ASSERT_EQ(mManager->CreateCommandPU(u"Cmd", unit.Get(), 0, 0, 0), S_OK);
  KovCommandPU* pu = CommandPU(u"Cmd");
  ASSERT_EQ(PoolSize(pu), 0);
  mClock->Advance(30 * kSecond);
  // The top-up comes before the ratio is taken, so the pass sees 0 commands on 1 thread, which is
  // below the average of 2.
  EXPECT_EQ(mManager->DynamicCmdPUThreadBalance(pu), S_OK);
  // Topped up to one, then released again for its ratio of 0.
  EXPECT_EQ(PoolSize(pu), 0);
  EXPECT_EQ(mLog.Count("Kernel", "Config Trace",
                       "PUManager::DynamicPUThreadBalance(): ReleaseThreadFromLeastLoadedQ() for PU <Cmd>"),
            1u);
}

TEST_F(PUManagerCmdBalancingTest, IdleJobPUsGiveNoAverageAndLeaveTheTime) {
  KovCommandPU* pu = Make(u"Cmd", 2, 6);
  // The average is taken from the job PUs alone. With all three idle there is nothing to compare
  // with, and the command PU keeps its size in spite of its own 6 commands.
  for (const char16_t* name : {u"P1", u"P2", u"P3"}) PU(name)->mLoad = 0;
  mClock->Advance(30 * kSecond);
  EXPECT_EQ(mManager->DynamicCmdPUThreadBalance(pu), S_OK);
  EXPECT_EQ(PoolSize(pu), 2);
  PU(u"P1")->mLoad = 2;  // average 1/3 now; the time was not moved
  // P1 has 2 on 2 threads, a ratio of 1 that is shared among three PUs. The command PU's ratio of
  // 3 is far above that, so it gains a thread although the clock has not moved since the call
  // before.
  EXPECT_EQ(mManager->DynamicCmdPUThreadBalance(pu), S_OK);
  EXPECT_EQ(PoolSize(pu), 3);
}

}  // namespace
