/*
 * Exercises an in-memory server definition through its interfaces: processing units with tasks and
 * queues, numeric settings, projects, roles and process contexts. Tests build the objects with
 * Create and Add calls, then read them back through getters that return an HRESULT and write to an
 * output argument. Outputs are often preset to a marker value, so a getter that should leave them
 * alone can be told from one that writes. Many objects also carry failure points, which a test
 * arms with a result, for one id or index or for whatever is asked.
 */
#include "KovHostKit/KovMemServerDef.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include "KovHostKit/KovAllocationFailure.h"
#include "KovHostKit/KovMemProcessContext.h"
#include "QBase/Base.h"

namespace {

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed getter
// the function therefore goes on and returns what the string holds.
std::u16string NameOf(ICZunProcessingUnit* unit) {
  KovBStr name;
  EXPECT_EQ(unit->get_Name(&name), S_OK);
  return name.Str();
}

TEST(KovMemServerDefTest, ListsProcessingUnitsWithTasksAndQueuesOneBased) {
  auto def = KovMemServerDef::Create();
  // After the name come the minimum, the maximum and the thread count, as the three queue getters
  // below confirm.
  auto queue = KovMemQueue::Create(u"Q", 2, 8, 4);
  def->AddProcessingUnit(u"PU1", {u"TaskA", u"TaskB"}, queue.Get());
  def->AddProcessingUnit(u"PU2", {u"TaskB"});

  KovComPtr<ICZunProcessingUnits> units;
  ASSERT_EQ(def->get_ProcessingUnits(&units), S_OK);
  int32_t count = 0;
  ASSERT_EQ(units->Count(&count), S_OK);
  ASSERT_EQ(count, 2);
  KovComPtr<ICZunProcessingUnit> unit;
  // Valid indexes run from 1 to Count. For two units, 0 and 3 are the nearest misses on either
  // side.
  EXPECT_EQ(units->ItemByIndex(0, &unit), E_INVALIDARG);
  EXPECT_EQ(units->ItemByIndex(3, &unit), E_INVALIDARG);
  ASSERT_EQ(units->ItemByIndex(1, &unit), S_OK);
  EXPECT_EQ(NameOf(unit.Get()), u"PU1");

  KovComPtr<ICZunTaskList> tasks;
  ASSERT_EQ(unit->get_Tasks(&tasks), S_OK);
  ASSERT_EQ(tasks->Count(&count), S_OK);
  ASSERT_EQ(count, 2);
  KovComPtr<ICZunTask> task;
  ASSERT_EQ(tasks->ItemByIndex(2, &task), S_OK);
  KovBStr taskName;
  ASSERT_EQ(task->get_Name(&taskName), S_OK);
  EXPECT_EQ(taskName.Str(), u"TaskB");

  KovComPtr<ICZunQueue> q;
  ASSERT_EQ(unit->get_Queue(&q), S_OK);
  // Starting at -1 makes an output that was never written stand out.
  int32_t minT = -1, maxT = -1, threads = -1;
  EXPECT_EQ(q->get_MinThreads(&minT), S_OK);
  EXPECT_EQ(q->get_MaxThreads(&maxT), S_OK);
  EXPECT_EQ(q->get_Threads(&threads), S_OK);
  EXPECT_EQ(minT, 2);
  EXPECT_EQ(maxT, 8);
  EXPECT_EQ(threads, 4);

  ASSERT_EQ(units->ItemByIndex(2, &unit), S_OK);
  EXPECT_EQ(NameOf(unit.Get()), u"PU2");
  // q still holds the queue of PU1 here, so finding it empty afterwards shows that S_FALSE does
  // not leave the old pointer in place.
  EXPECT_EQ(unit->get_Queue(&q), S_FALSE);  // no queue configured
  EXPECT_FALSE(q);
}

TEST(KovMemServerDefTest, HandedOutInterfacesCarryAReference) {
  auto def = KovMemServerDef::Create();
  KovMemProcessingUnit* pu = def->AddProcessingUnit(u"PU1", {u"TaskA"});
  // Taken as a baseline, because the definition holds references of its own.
  const uint32_t before = pu->RefCount();
  {
    KovComPtr<ICZunProcessingUnit> unit;
    ASSERT_EQ(def->GetProcessingUnits()->ItemByIndex(1, &unit), S_OK);
    // The getter adds one reference for the caller, and the smart pointer gives it back at the end
    // of the block. Without that added reference, the release would use up one belonging to the
    // definition.
    EXPECT_EQ(pu->RefCount(), before + 1);
  }
  EXPECT_EQ(pu->RefCount(), before);
}

TEST(KovMemServerDefTest, SettingsAnswerSetValuesThenHostDefaultsThenRefuse) {
  auto def = KovMemServerDef::Create();
  // Of the table below, only 23 is set here. The other accepted ids answer with host defaults,
  // while 113 and -1 have none: they are refused and must leave the -7 in the output.
  def->SetNumericSetting(23, 100);
  struct Case {
    int32_t id;
    HRESULT hr;
    int32_t value;
  } const cases[] = {{23, S_OK, 100}, {0, S_OK, 50000}, {24, S_OK, 2}, {26, S_OK, 30}, {27, S_OK, 25},
                     {39, S_OK, 1},   {40, S_OK, 0},    {112, S_OK, 0}, {113, E_INVALIDARG, -7}, {-1, E_INVALIDARG, -7}};
  for (const auto& c : cases) {
    int32_t value = -7;
    EXPECT_EQ(def->get_NumericSetting(c.id, &value), c.hr) << c.id;
    EXPECT_EQ(value, c.value) << c.id;
  }
  def->ClearNumericSetting(23);
  int32_t value = -7;
  EXPECT_EQ(def->get_NumericSetting(23, &value), S_OK);
  // Clearing a value brings back the default, here 0. It does not make the id unknown.
  EXPECT_EQ(value, 0);
  // Refused reads count too: the ten table rows plus the read after clearing make 11.
  EXPECT_EQ(def->GetNumericSettingReads(), std::size(cases) + 1);
}

TEST(KovMemServerDefTest, ValuesSetForIdsWithoutADefaultAnswerUntilCleared) {
  auto def = KovMemServerDef::Create();
  // One id below the range of defaults, one just above it and one far above it. Id 113, for
  // instance, gets the value 226.
  for (int32_t id : {-1, 113, 500}) {
    def->SetNumericSetting(id, id * 2);
    int32_t value = -7;
    EXPECT_EQ(def->get_NumericSetting(id, &value), S_OK) << id;
    EXPECT_EQ(value, id * 2) << id;
    def->ClearNumericSetting(id);
    // Puts the marker back, so the value read before clearing cannot pass for a fresh answer.
    value = -7;
    EXPECT_EQ(def->get_NumericSetting(id, &value), E_INVALIDARG) << id;
    EXPECT_EQ(value, -7) << id;
  }
  // A set value of the defaults' range may be negative or the extremes.
  for (int32_t v : {INT32_MIN, -1, INT32_MAX}) {
    // Each value replaces the previous one without a clear in between.
    def->SetNumericSetting(24, v);
    int32_t value = 0;
    EXPECT_EQ(def->get_NumericSetting(24, &value), S_OK);
    EXPECT_EQ(value, v);
  }
}

// Readers on other threads see a setting either as it was set or as it was
// cleared, while it changes under them.
TEST(KovMemServerDefTest, ReadersSeeOnlySetOrDefaultValuesWhileASettingChanges) {
  auto def = KovMemServerDef::Create();
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        int32_t value = -7;
        // For setting 23 the only correct answers are 0, its default, and 250, the value being
        // set. A leftover -7 would mean success was reported without a write. Misses are counted
        // atomically and checked once after the joins.
        if (def->get_NumericSetting(23, &value) != S_OK || (value != 0 && value != 250)) wrong.fetch_add(1);
      }
    });
  }
  for (int n = 0; n < 20000; ++n) {
    // Even rounds set and odd rounds clear, 10000 times each, so the setting ends up cleared.
    if (n % 2 == 0) {
      def->SetNumericSetting(23, 250);
    } else {
      def->ClearNumericSetting(23);
    }
  }
  // Must come before the joins, since the readers loop until they see it.
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(KovMemServerDefTest, InjectedFailuresHitTheArmedOperationOnly) {
  auto def = KovMemServerDef::Create();
  def->AddProcessingUnit(u"PU1", {u"TaskA"});
  def->AddProcessingUnit(u"PU2", {u"TaskA"});

  // Armed with an id, the failure hits that id alone. Armed without one, as a few lines further
  // down, it hits setting 24 as well.
  def->FailNumericSetting().Arm(E_OUTOFMEMORY, 23);
  int32_t value = 0;
  EXPECT_EQ(def->get_NumericSetting(23, &value), E_OUTOFMEMORY);
  EXPECT_EQ(def->get_NumericSetting(24, &value), S_OK);
  def->FailNumericSetting().Arm(E_FAIL);
  EXPECT_EQ(def->get_NumericSetting(24, &value), E_FAIL);
  def->FailNumericSetting().Disarm();
  EXPECT_EQ(def->get_NumericSetting(24, &value), S_OK);

  KovMemProcessingUnits* units = def->GetProcessingUnits();
  units->FailItemByIndex().Arm(E_HANDLE, 2);
  KovComPtr<ICZunProcessingUnit> unit;
  EXPECT_EQ(units->ItemByIndex(1, &unit), S_OK);
  EXPECT_EQ(units->ItemByIndex(2, &unit), E_HANDLE);
  // unit held PU1 from the call before, so a failed lookup also has to leave the output empty.
  EXPECT_FALSE(unit);
  units->FailItemByIndex().Arm(S_FALSE, 1);  // succeeds but yields nothing
  EXPECT_EQ(units->ItemByIndex(1, &unit), S_FALSE);
  EXPECT_FALSE(unit);

  int32_t count = 0;
  units->FailCount().Arm(E_FAIL);
  EXPECT_EQ(units->Count(&count), E_FAIL);
  units->FailCount().Disarm();
  // Changes only what Count reports. The units themselves remain, as Get(0) further down shows.
  units->SetReportedCount(-3);
  EXPECT_EQ(units->Count(&count), S_OK);
  EXPECT_EQ(count, -3);

  def->FailGetProcessingUnits().Arm(S_FALSE);
  KovComPtr<ICZunProcessingUnits> collection;
  EXPECT_EQ(def->get_ProcessingUnits(&collection), S_FALSE);
  EXPECT_FALSE(collection);
  def->FailGetProcessingUnits().Arm(E_NOTIMPL);
  EXPECT_EQ(def->get_ProcessingUnits(&collection), E_NOTIMPL);

  // Get counts from 0, whereas ItemByIndex and GetTask count from 1.
  KovMemProcessingUnit* pu = units->Get(0);
  pu->FailGetTasks().Arm(E_FAIL);
  KovComPtr<ICZunTaskList> tasks;
  EXPECT_EQ(pu->get_Tasks(&tasks), E_FAIL);
  // GetTaskList reaches the task directly, although get_Tasks has just been armed to fail.
  pu->GetTaskList()->GetTask(1)->FailGetName().Arm(E_OUTOFMEMORY);
  KovBStr name;
  EXPECT_EQ(pu->GetTaskList()->GetTask(1)->get_Name(&name), E_OUTOFMEMORY);
  EXPECT_EQ(name.Get(), nullptr);
}

TEST(KovMemServerDefTest, ArmedEmptyOperationsSucceedWithNothing) {
  auto def = KovMemServerDef::Create();
  KovMemProcessingUnit* pu = def->AddProcessingUnit(u"PU1", {u"TaskA"});
  // An empty success returns S_OK with no object, the case a caller misses if it tests only the
  // result code.
  def->FailGetProcessingUnits().ArmEmpty();
  KovComPtr<ICZunProcessingUnits> collection;
  EXPECT_EQ(def->get_ProcessingUnits(&collection), S_OK);
  EXPECT_FALSE(collection);
  pu->FailGetName().ArmEmpty();
  KovBStr name;
  EXPECT_EQ(pu->get_Name(&name), S_OK);
  EXPECT_EQ(name.Get(), nullptr);
  // A number has no empty form, so the output simply keeps its 77. Only id 24 is affected: 26
  // still answers its default.
  def->FailNumericSetting().ArmEmpty(24);
  int32_t value = 77;
  EXPECT_EQ(def->get_NumericSetting(24, &value), S_OK);
  EXPECT_EQ(value, 77);  // not written
  EXPECT_EQ(def->get_NumericSetting(26, &value), S_OK);
  EXPECT_EQ(value, 30);
  def->FailNumericSetting().Disarm();
  EXPECT_EQ(def->get_NumericSetting(24, &value), S_OK);
  EXPECT_EQ(value, 2);
}

TEST(KovMemServerDefTest, TextAllocationsFailWhereArmed) {
  auto def = KovMemServerDef::Create();
  KovMemProcessingUnit* pu = def->AddProcessingUnit(u"PU1", {u"TaskA"});
  auto context = KovMemProcessContext::Create(u"ctx");
  // The first argument is the allocation at which failing starts, the second how many fail in a
  // row. The objects are created beforehand, so that counting begins with the four get_Name calls
  // below.
  KovAllocationFailure::Arm(2, 2);  // the second and third allocations
  KovBStr first, second, third, fourth;
  EXPECT_EQ(pu->get_Name(&first), S_OK);
  EXPECT_EQ(pu->GetTaskList()->GetTask(1)->get_Name(&second), E_OUTOFMEMORY);
  EXPECT_EQ(second.Get(), nullptr);
  EXPECT_EQ(context->get_Name(&third), E_OUTOFMEMORY);
  EXPECT_EQ(context->get_Name(&fourth), S_OK);
  // The failure is not tied to one object: it hit a task name and a context name alike. It is
  // switched off here so that later texts can be allocated.
  KovAllocationFailure::Disarm();
  EXPECT_EQ(first.Str(), u"PU1");
  EXPECT_EQ(fourth.Str(), u"ctx");
  context->FailGetName().Arm(E_FAIL);
  KovBStr fifth;
  EXPECT_EQ(context->get_Name(&fifth), E_FAIL);
  EXPECT_EQ(fifth.Get(), nullptr);
}

TEST(KovMemServerDefTest, QueueWithoutCountsLeavesOutputsForDefaults) {
  auto queue = KovMemQueue::Create(u"Q", std::nullopt, 6);
  int32_t value = 11;
  // S_FALSE means that no value is configured. The caller's 11 survives, so a caller can put its
  // own default there beforehand.
  EXPECT_EQ(queue->get_MinThreads(&value), S_FALSE);
  EXPECT_EQ(value, 11);
  EXPECT_EQ(queue->get_MaxThreads(&value), S_OK);
  EXPECT_EQ(value, 6);
  queue->FailAll().Arm(E_FAIL);
  EXPECT_EQ(queue->get_MaxThreads(&value), E_FAIL);
  // A null output gives E_POINTER, not the E_FAIL armed just above.
  EXPECT_EQ(queue->get_MaxThreads(nullptr), E_POINTER);
}

TEST(KovMemServerDefTest, ProjectsRolesAndContexts) {
  auto def = KovMemServerDef::Create();
  KovMemProjectReference* project = def->AddProject(7);
  project->SetNumericProjectSetting(56, 3);
  int32_t value = -1;
  EXPECT_EQ(project->get_NumericProjectSetting(56, &value), S_OK);
  EXPECT_EQ(value, 3);
  // A project setting that was never set, here 57, answers 0 with success.
  EXPECT_EQ(project->get_NumericProjectSetting(57, &value), S_OK);
  EXPECT_EQ(value, 0);
  // The armed failure takes precedence over the 3 stored for the same id.
  project->FailSetting().Arm(E_FAIL, 56);
  EXPECT_EQ(project->get_NumericProjectSetting(56, &value), E_FAIL);
  EXPECT_EQ(def->GetProject(7), project);
  EXPECT_EQ(def->GetProject(8), nullptr);

  GUID guid;
  guid.Data1 = 0x01234567;
  auto queue = KovMemQueue::Create(u"RoleQ", 1, 2, 1);
  KovMemDBRole* role = def->AddDBRole(1, guid, queue.Get());
  KovComPtr<ICZunObjectInfo> info;
  ASSERT_EQ(role->QueryObjectInfo(&info), S_OK);
  GUID got;
  ASSERT_EQ(info->get_Guid(&got), S_OK);
  EXPECT_EQ(QBase::Guid2String(got), QBase::Guid2String(guid));
  KovComPtr<ICZunQueue> q;
  EXPECT_EQ(role->get_Queue(&q), S_OK);
  EXPECT_EQ(q.Get(), queue.Get());
  // q still holds the queue from the check above, so the next call has to empty it as well as
  // answer S_FALSE.
  role->SetQueue(nullptr);
  EXPECT_EQ(role->get_Queue(&q), S_FALSE);
  EXPECT_FALSE(q);
  // Makes the role refuse the interface it offered a moment ago. info was filled then and must
  // come back empty now.
  role->SetOffersObjectInfo(false);
  EXPECT_EQ(role->QueryObjectInfo(&info), E_NOINTERFACE);
  EXPECT_FALSE(info);

  auto context = KovMemProcessContext::Create(u"Session 12");
  KovBStr name;
  ASSERT_EQ(context->get_Name(&name), S_OK);
  EXPECT_EQ(name.Str(), u"Session 12");
}

}  // namespace
