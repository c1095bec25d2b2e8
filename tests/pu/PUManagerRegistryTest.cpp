/*
 * Looks up, routes to and operates on single tasks and PUs through PUManager, and checks the
 * answers for known, unknown and null input. Many tests call BuildTwo, which gives task A one
 * serving PU, B two and C none, the cases that the choice by load must tell apart. The scripted
 * PUs record calls and supply loads and results. Several outputs start with a false value, because
 * an untouched output would otherwise look like a cleared one. The governor tests script the check
 * prototype and follow the copy that CheckGoverners makes, runs and deletes.
 */
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "QBase/AppGlobalEvent.h"
#include "QBase/Message.h"
#include "QJob/KovJob.h"
#include "pu/PUManagerFixture.h"

namespace {

class PUManagerRegistryTest : public PUManagerFixture {
 protected:
  // Two PUs: PU1 serves A and B, PU2 serves B.
  void BuildTwo() {
    // C is registered but no unit lists it, which gives a known task without a PU. In definition
    // order PU1 has id 100 and PU2 has id 101.
    Register({{u"A", 1}, {u"B", 2}, {u"C", 3}});
    mDef->AddProcessingUnit(u"PU1", {u"A", u"B"});
    mDef->AddProcessingUnit(u"PU2", {u"B"});
    ASSERT_EQ(Build(), S_OK);
  }
};

TEST_F(PUManagerRegistryTest, AddJobTaskRegistersOrRefusesAndAlwaysTellsTheJobLibrary) {
  auto* first = new KovTestJobTask;
  ASSERT_EQ(mManager->AddJobTask(u"RegA", 501, first), S_OK);
  std::u16string name;
  EXPECT_EQ(mManager->GetJobTaskName(501, name), S_OK);
  EXPECT_EQ(name, u"RegA");

  // Same name under another id: refused, the task stays ours, yet the job
  // library's own table learns the pair.
  KovTestJobTask second;
  // The second task lives on the stack, so the manager must neither keep nor delete a task it
  // refuses.
  EXPECT_TRUE(FAILED(mManager->AddJobTask(u"RegA", 502, &second)));
  // NameOf reads the job library's table, where 502 now maps to RegA although the manager knows
  // RegA only as 501.
  EXPECT_EQ(KovJobTask::NameOf(502), u"RegA");
  int id = 0;
  EXPECT_EQ(mManager->GetJobTaskId(u"RegA", &id), S_OK);
  EXPECT_EQ(id, 501);
  KovJobTask* copy = nullptr;
  EXPECT_TRUE(FAILED(mManager->GetJobTask(502, &copy)));
  EXPECT_EQ(copy, nullptr);
  // A refused registration adds no PU list either: a PU naming the task's
  // id would find nothing to serve.
  KovPU* pu = reinterpret_cast<KovPU*>(0x1);
  EXPECT_EQ(mManager->GetPUbyJobTask(502, &pu), S_OK);
  EXPECT_EQ(pu, nullptr);
}

// Both overloads copy the registered prototype, and the caller deletes what it gets. Two copies
// and the prototype make three live tasks; one remains after the deletes.
TEST_F(PUManagerRegistryTest, GetJobTaskHandsOutAFreshCopyEachTime) {
  auto shared = Register({{u"Copied", 7}});
  KovJobTask* a = nullptr;
  KovJobTask* b = nullptr;
  ASSERT_EQ(mManager->GetJobTask(u"Copied", &a), S_OK);
  ASSERT_EQ(mManager->GetJobTask(7, &b), S_OK);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(shared[0]->clones.load(), 2);
  EXPECT_EQ(shared[0]->live.load(), 3);
  delete a;
  delete b;
  EXPECT_EQ(shared[0]->live.load(), 1);

  KovJobTask* none = reinterpret_cast<KovJobTask*>(0x1);
  EXPECT_TRUE(FAILED(mManager->GetJobTask(u"Unknown", &none)));
  EXPECT_EQ(none, nullptr);
}

// The three lookups treat their output differently on failure: the task name is emptied, the PU
// name is kept and the id becomes -1. A caller must therefore check the result before using
// puName.
TEST_F(PUManagerRegistryTest, UnknownIdsEmptyTheTaskNameButLeaveThePUName) {
  std::u16string taskName = u"previous";
  EXPECT_TRUE(FAILED(mManager->GetJobTaskName(999, taskName)));
  EXPECT_EQ(taskName, u"");
  std::u16string puName = u"previous";
  EXPECT_TRUE(FAILED(mManager->GetPUName(999, puName)));
  EXPECT_EQ(puName, u"previous");
  int id = 5;
  EXPECT_TRUE(FAILED(mManager->GetJobTaskId(u"Unknown", &id)));
  EXPECT_EQ(id, -1);
}

TEST_F(PUManagerRegistryTest, NullOutputsGiveEPointerBeforeAnythingElse) {
  BuildTwo();
  std::u16string text;
  const std::vector<std::pair<const char*, std::function<HRESULT()>>> calls = {
      {"GetJobTask(name)", [&] { return mManager->GetJobTask(u"A", nullptr); }},
      {"GetJobTask(id)", [&] { return mManager->GetJobTask(1, nullptr); }},
      {"GetJobTaskId", [&] { return mManager->GetJobTaskId(u"A", nullptr); }},
      {"GetPUId", [&] { return mManager->GetPUId(u"PU1", nullptr); }},
      {"GetPU(name)", [&] { return mManager->GetPU(u"PU1", nullptr); }},
      {"GetPU(id)", [&] { return mManager->GetPU(100, nullptr); }},
      {"GetPUbyJobTask", [&] { return mManager->GetPUbyJobTask(1, nullptr); }},
      {"GetPUList", [&] { return mManager->GetPUList(nullptr); }},
      {"GetJobManager", [&] { return mManager->GetJobManager(nullptr); }},
      {"GetJobExec", [&] { return mManager->GetJobExec(nullptr); }},
      {"GetDependencyManager", [&] { return mManager->GetDependencyManager(nullptr); }},
      {"GetJobDataFactory", [&] { return mManager->GetJobDataFactory(nullptr); }},
      {"GetStation", [&] { return mManager->GetStation(100, nullptr); }},
      {"GetThreadPool", [&] { return mManager->GetThreadPool(100, nullptr); }},
      {"GetThreadsForQ", [&] { return mManager->GetThreadsForQ(100, {u"Q"}, nullptr); }},
      {"GetJobPrioritySchemeObject", [&] { return mManager->GetJobPrioritySchemeObject(0, nullptr); }},
      {"GetCZunServerDef", [&] { return mManager->GetCZunServerDef(nullptr); }},
  };
  for (const auto& [what, call] : calls) EXPECT_EQ(call(), E_POINTER) << what;
  // No PU was asked anything on the way.
  EXPECT_TRUE(PU(u"PU1")->Calls().empty());
  EXPECT_EQ(PU(u"PU1")->mLoadReads.load(), 0);
}

TEST_F(PUManagerRegistryTest, NullOutputsGiveEPointerEvenWhenTheNameOrIdIsUnknown) {
  BuildTwo();
  // The null check comes before the lookup: an unknown key must not turn
  // the answer into "not found" (or success) for a null output.
  const std::vector<std::pair<const char*, std::function<HRESULT()>>> calls = {
      {"GetJobTask(name)", [&] { return mManager->GetJobTask(u"Unknown", nullptr); }},
      {"GetJobTask(id)", [&] { return mManager->GetJobTask(999, nullptr); }},
      {"GetJobTaskId", [&] { return mManager->GetJobTaskId(u"Unknown", nullptr); }},
      {"GetPUId", [&] { return mManager->GetPUId(u"Nope", nullptr); }},
      {"GetPU(name)", [&] { return mManager->GetPU(u"Nope", nullptr); }},
      {"GetPU(id)", [&] { return mManager->GetPU(555, nullptr); }},
      {"GetPUbyJobTask", [&] { return mManager->GetPUbyJobTask(777, nullptr); }},
      {"GetStation", [&] { return mManager->GetStation(555, nullptr); }},
      {"GetThreadPool", [&] { return mManager->GetThreadPool(555, nullptr); }},
      {"GetThreadsForQ", [&] { return mManager->GetThreadsForQ(555, {u"Q"}, nullptr); }},
      {"GetCommandPUId", [&] { return mManager->GetCommandPUId(u"Nope", nullptr); }},
      {"GetCommandPU(name)", [&] { return mManager->GetCommandPU(u"Nope", nullptr); }},
      {"GetCommandPU(id)", [&] { return mManager->GetCommandPU(555, nullptr); }},
  };
  for (const auto& [what, call] : calls) EXPECT_EQ(call(), E_POINTER) << what;
  EXPECT_TRUE(PU(u"PU1")->Calls().empty());
  EXPECT_TRUE(PU(u"PU2")->Calls().empty());
}

TEST_F(PUManagerRegistryTest, PUsAreFoundByNameAndIdAndListed) {
  BuildTwo();
  int id = 0;
  ASSERT_EQ(mManager->GetPUId(u"PU2", &id), S_OK);
  EXPECT_EQ(id, 101);
  KovPU* byId = nullptr;
  ASSERT_EQ(mManager->GetPU(101, &byId), S_OK);
  EXPECT_EQ(byId, PU(u"PU2"));
  std::u16string name;
  ASSERT_EQ(mManager->GetPUName(100, name), S_OK);
  EXPECT_EQ(name, u"PU1");

  // Names are compared with case: pu1 does not match PU1, and the id is set to -1.
  EXPECT_EQ(mManager->GetPUId(u"pu1", &id), E_KOV_PU_NOT_FOUND);
  EXPECT_EQ(id, -1);
  KovPU* missing = reinterpret_cast<KovPU*>(0x1);
  EXPECT_EQ(mManager->GetPU(u"Nope", &missing), E_KOV_PU_NOT_FOUND);
  EXPECT_EQ(missing, nullptr);
  missing = reinterpret_cast<KovPU*>(0x1);
  // By id, a missing PU is no error: the answer is S_OK with a null pointer, where the lookup by
  // name gives E_KOV_PU_NOT_FOUND. Callers must test the pointer.
  EXPECT_EQ(mManager->GetPU(555, &missing), S_OK);
  EXPECT_EQ(missing, nullptr);

  // The vector is the caller's to delete and lists the PUs in the order they were built; the PUs
  // stay with the manager.
  std::vector<KovPU*>* list = nullptr;
  ASSERT_EQ(mManager->GetPUList(&list), S_OK);
  std::unique_ptr<std::vector<KovPU*>> owned(list);
  ASSERT_EQ(owned->size(), 2u);
  EXPECT_EQ((*owned)[0], PU(u"PU1"));
  EXPECT_EQ((*owned)[1], PU(u"PU2"));
}

TEST_F(PUManagerRegistryTest, TheLeastLoadedServingPUIsChosenAndTiesGoToTheFirst) {
  BuildTwo();
  KovScriptedPU* pu1 = PU(u"PU1");
  KovScriptedPU* pu2 = PU(u"PU2");
  // Task 2 is B, which both units serve. The search starts from the largest int and takes a PU
  // only if its load is strictly lower: at 3/3 PU1 is taken and PU2 does not beat it, at 5/2 PU2
  // replaces PU1, and with INT32_MAX twice neither is lower, so the call succeeds with no PU.
  struct Case {
    int load1, load2;
    KovScriptedPU* expected;
  } cases[] = {{3, 3, pu1}, {5, 2, pu2}, {0, 9, pu1}, {INT32_MAX, INT32_MAX, nullptr}};
  for (const Case& c : cases) {
    pu1->mLoad = c.load1;
    pu2->mLoad = c.load2;
    KovPU* chosen = nullptr;
    ASSERT_EQ(mManager->GetPUbyJobTask(2, &chosen), S_OK);
    // Loads at the largest int are never below the starting best: no PU.
    EXPECT_EQ(chosen, c.expected) << c.load1 << "/" << c.load2;
  }
}

// With one candidate there is nothing to compare, so task A goes to PU1 without a load query, and
// a failing or extreme load could not affect it.
TEST_F(PUManagerRegistryTest, ASinglePUIsChosenWithoutReadingItsLoad) {
  BuildTwo();
  KovPU* chosen = nullptr;
  ASSERT_EQ(mManager->GetPUbyJobTask(1, &chosen), S_OK);
  EXPECT_EQ(chosen, PU(u"PU1"));
  EXPECT_EQ(PU(u"PU1")->mLoadReads.load(), 0);
}

TEST_F(PUManagerRegistryTest, UnknownTasksAndTasksWithoutPUGiveSuccessAndNoPU) {
  BuildTwo();
  // 3 is C, registered but listed by no unit; 777 is not registered. The caller gets the same
  // answer for both.
  for (int task : {3, 777}) {
    KovPU* chosen = reinterpret_cast<KovPU*>(0x1);
    EXPECT_EQ(mManager->GetPUbyJobTask(task, &chosen), S_OK) << task;
    EXPECT_EQ(chosen, nullptr) << task;
  }
}

// Loads are read in order: PU1's 4 makes it the best so far, then PU2's read fails and ends the
// search. The output is already set by then, so a non-null pointer does not mean success.
TEST_F(PUManagerRegistryTest, ALoadThatCannotBeReadStopsTheChoiceWithTheFailure) {
  BuildTwo();
  PU(u"PU1")->mLoad = 4;
  PU(u"PU2")->mLoadResult = E_HANDLE;
  KovPU* chosen = nullptr;
  EXPECT_EQ(mManager->GetPUbyJobTask(2, &chosen), E_HANDLE);
  EXPECT_EQ(chosen, PU(u"PU1"));  // the PU chosen before the failure
}

TEST_F(PUManagerRegistryTest, SingleUnitOperationsCallTheRightPUOrReportItMissing) {
  BuildTwo();
  KovScriptedPU* pu2 = PU(u"PU2");
  EXPECT_EQ(mManager->StartPU(101), S_OK);
  EXPECT_EQ(pu2->mStarts.load(), 1);
  pu2->mStopResult = static_cast<HRESULT>(0x80070005u);
  EXPECT_EQ(mManager->StopPU(101), static_cast<HRESULT>(0x80070005u));
  // S_FALSE is a success code, but as the answer to a wait it is turned into E_FAIL, so a caller
  // testing with FAILED notices it.
  pu2->mWaitResult = S_FALSE;
  EXPECT_EQ(mManager->WaitForPUCompletion(101, 250), E_FAIL);
  ASSERT_EQ(pu2->Calls().back().op, "WaitForPUCompletion");
  EXPECT_EQ(pu2->Calls().back().a, 250);

  EXPECT_EQ(mManager->SetThreadsForQ(101, {u"Q1", u"Q2"}, 6), S_OK);
  // The scripted PU records the thread count in a, the first queue name in name and the number of
  // names in b.
  auto call = pu2->Calls().back();
  EXPECT_EQ(call.op, "SetThreadsForQ");
  EXPECT_EQ(call.a, 6);
  EXPECT_EQ(call.name, u"Q1");
  EXPECT_EQ(call.b, 2);
  int threads = 0;
  EXPECT_EQ(mManager->GetThreadsForQ(101, {u"Q1"}, &threads), S_OK);
  EXPECT_EQ(threads, 3);

  // An id no PU has: no PU is called, and the caller learns it.
  const size_t callsBefore = pu2->Calls().size();
  EXPECT_EQ(mManager->StartPU(999), E_KOV_PU_NOT_FOUND);
  EXPECT_EQ(mManager->WaitForPUCompletion(999, 1), E_KOV_PU_NOT_FOUND);
  EXPECT_EQ(mManager->SetThreads(999, 1), E_KOV_PU_NOT_FOUND);
  // On an unknown id the outputs are reset, the count from 9 to -1 and the pool to null, and a
  // code is returned, unlike GetPU by id.
  threads = 9;
  EXPECT_EQ(mManager->GetThreadsForQ(999, {u"Q1"}, &threads), E_KOV_PU_NOT_FOUND);
  EXPECT_EQ(threads, -1);
  KovThreadPool* pool = reinterpret_cast<KovThreadPool*>(0x1);
  EXPECT_EQ(mManager->GetThreadPool(999, &pool), E_KOV_PU_NOT_FOUND);
  EXPECT_EQ(pool, nullptr);
  EXPECT_EQ(pu2->Calls().size(), callsBefore);
  EXPECT_EQ(pu2->mStarts.load(), 1);
}

TEST_F(PUManagerRegistryTest, ReferencesAreStoredAndHandedBack) {
  // Made-up, distinct addresses: they are stored and compared but not dereferenced, and two
  // swapped fields would show.
  auto* jobManager = reinterpret_cast<KovJobManager*>(0x10);
  auto* jobExec = reinterpret_cast<KovJobExec*>(0x20);
  auto* dependencies = reinterpret_cast<DependencyManager*>(0x30);
  KovJobDataFactory factory = [](const KovJob*, int, KovJobData**) -> HRESULT { return S_OK; };
  EXPECT_EQ(mManager->SetJobManager(jobManager), S_OK);
  EXPECT_EQ(mManager->SetJobExec(jobExec), S_OK);
  EXPECT_EQ(mManager->SetDependencyManager(dependencies), S_OK);
  EXPECT_EQ(mManager->SetJobDataFactory(factory), S_OK);
  KovJobManager* m = nullptr;
  KovJobExec* e = nullptr;
  DependencyManager* d = nullptr;
  KovJobDataFactory f = nullptr;
  ASSERT_EQ(mManager->GetJobManager(&m), S_OK);
  ASSERT_EQ(mManager->GetJobExec(&e), S_OK);
  ASSERT_EQ(mManager->GetDependencyManager(&d), S_OK);
  ASSERT_EQ(mManager->GetJobDataFactory(&f), S_OK);
  EXPECT_EQ(m, jobManager);
  EXPECT_EQ(e, jobExec);
  EXPECT_EQ(d, dependencies);
  EXPECT_EQ(f, factory);
  EXPECT_EQ(&mManager->GetThreadMgr(), &mThreadMgr);
}

// The copy of the check prototype is given the job and run, and its outcome is then read. Outcome
// 2 gives S_FALSE, 0 and 1 give S_OK, and a failing run is returned as it is, even with outcome 2.
TEST_F(PUManagerRegistryTest, TheGovernorCheckDecidesFromTheCopysOutcome) {
  BuildTwo();
  KovJob* job = KovJob::Create(1, KovJobPlan{});
  std::atomic<KovJob*> seen{nullptr};
  struct Case {
    HRESULT run;
    int outcome;
    HRESULT expected;
  } cases[] = {{S_OK, 0, S_OK}, {S_OK, 2, S_FALSE}, {S_OK, 1, S_OK}, {E_FAIL, 2, E_FAIL}};
  for (const Case& c : cases) {
    // Copies share this hook with the prototype, so it runs inside the copy; noting its job shows
    // that the copy was given the caller's.
    mCheckTask->run = [&, c](KovTestJobTask& t) {
      seen = t.GetJob();
      t.SetOutcome(c.outcome);
      return c.run;
    };
    seen = nullptr;
    EXPECT_EQ(mManager->CheckGoverners(job), c.expected) << c.outcome;
    EXPECT_EQ(seen.load(), job);
  }
  // The copies are gone: only the prototype and the one in each PU live.
  EXPECT_EQ(mCheckTask->live.load(), 3);
  mCheckTask->cloneResult = E_OUTOFMEMORY;
  EXPECT_EQ(mManager->CheckGoverners(job), E_OUTOFMEMORY);
  job->Release();
}

// Clone can succeed and still hand back null. That counts as no check to make, so the answer is
// S_OK and nothing is run.
TEST_F(PUManagerRegistryTest, AGovernorPrototypeWhoseCopySucceedsEmptyMeansNoCheck) {
  BuildTwo();
  KovJob* job = KovJob::Create(1, KovJobPlan{});
  mCheckTask->cloneEmpty = true;
  EXPECT_EQ(mManager->CheckGoverners(job), S_OK);
  EXPECT_EQ(mCheckTask->runs.load(), 0);
  job->Release();
}

TEST_F(PUManagerRegistryTest, AGovernorCheckThatThrowsIsReportedAndAnsweredWithItsCode) {
  BuildTwo();
  KovJob* job = KovJob::Create(1, KovJobPlan{});
  std::vector<std::u16string> events;
  // The callback refers to the local events, so it must be unsubscribed before the test function
  // ends.
  const uint64_t token = QBase::AppGlobalEventReporter::Subscribe([&](const QBase::AppGlobalEvent& e) {
    events.push_back(e.GetName());
  });
  // The thrown type selects the treatment: a QBase::Message is logged as Error with no event, an
  // unsigned int counts as a structured exception, and other types, such as the int 3, as unknown.
  // The u suffix on the second value therefore matters. An empty event means that none may be
  // reported.
  struct Case {
    const char* what;
    bool inClone;
    std::function<void()> raise;
    HRESULT code;
    const char* level;
    std::u16string event;
  } cases[] = {
      {"message", false, [] { throw QBase::Message(u"governor down"); }, E_KOV_BASE_EXCEPTION, "Error", u""},
      {"structured", false, [] { throw 0xC0000005u; }, E_KOV_TASK_EXCEPTION, "Fatal",
       u"KovServerAppEvent::AppServerSEException"},
      {"other", false, [] { throw 3; }, E_KOV_TASK_EXCEPTION, "Fatal", u"KovAppEvent::AppUnknownException"},
      {"other in Clone", true, [] { throw std::bad_alloc(); }, E_KOV_TASK_EXCEPTION, "Fatal",
       u"KovAppEvent::AppUnknownException"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mLog.Sink().Clear();
    events.clear();
    // One of the two hooks throws in each case; this one is emptied otherwise, so a throwing hook
    // does not carry over.
    mCheckTask->onClone = c.inClone ? c.raise : std::function<void()>{};
    mCheckTask->run = [&](KovTestJobTask&) {
      if (!c.inClone) c.raise();
      return S_OK;
    };
    EXPECT_EQ(mManager->CheckGoverners(job), c.code);
    const auto records = mLog.Sink().Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_NE(records[0].text.find("PUManager"), std::string::npos) << records[0].text;
    EXPECT_NE(records[0].text.find("CheckGoverners"), std::string::npos) << records[0].text;
    EXPECT_EQ(events, c.event.empty() ? std::vector<std::u16string>{} : std::vector<std::u16string>{c.event});
    // The registry lock was let go: a writer gets it.
    EXPECT_EQ(mManager->SetJobExec(nullptr), S_OK);
  }
  QBase::AppGlobalEventReporter::Unsubscribe(token);
  mCheckTask->onClone = {};
  EXPECT_EQ(mCheckTask->live.load(), 3);  // no copy outlived its throw
  job->Release();
}

}  // namespace
