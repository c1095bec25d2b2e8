/*
 * Drives KovPU objects with scripted tasks and checks which steps ran, in what order jobs came
 * back and which references and threads are still held. A test enters a job, a worker runs the
 * task for its current step, and the PU task then reports the return to an object that the test
 * thread waits on. Gates hold chosen jobs inside their step, so that load, limits and queue order
 * can be read while nothing moves. The last tests let PUManager build the PUs from an in-memory
 * definition, one of them with KovJobExec routing jobs between them.
 */
#include "QPU/KovPU.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "KovHostKit/KovMemProcessingUnit.h"
#include "KovHostKit/KovMemQueue.h"
#include "KovHostKit/KovMemServerDef.h"
#include "KovHostKit/KovServerDefLoader.h"
#include "QBase/Base.h"
#include "QBase/Message.h"
#include "QDataType/Clock.h"
#include "QPU/KovHierarchicalQ.h"
#include "QSynch/Event.h"
#include "jobs/KovJobExec.h"
#include "pu/PUManager.h"
#include "support/KovTestCounter.h"
#include "support/KovTestJobTask.h"
#include "support/LogCapture.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = 10s;  // upper bound of every wait; tests end far sooner

// What the tasks of one test share: the steps that ran (job id, step id,
// thread), the jobs that came back through the PU task in order, and gates
// that hold chosen jobs inside their step.
class Shared {
 public:
  struct StepRun {
    int32_t jobId;
    int32_t stepId;
    std::thread::id thread;
  };

  // The job enters mInStep before it reaches its gate. With an open gate it may leave again at
  // once, so a test that wants to observe it in its step closes the gate before entering the job.
  void RecordStep(int32_t jobId, int32_t stepId) {
    std::lock_guard lock(mMutex);
    mSteps.push_back({jobId, stepId, std::this_thread::get_id()});
    mInStep.insert(jobId);
    mCv.notify_all();
  }
  // Blocks while the job's gate is closed.
  void PassGate(int32_t jobId) {
    std::unique_lock lock(mMutex);
    mCv.wait(lock, [&] { return mClosed.count(jobId) == 0; });
    // Waiters are not notified here. A thread in WaitForInStep looks again at the next notify_all,
    // which RecordReturn supplies once the PU task has run.
    mInStep.erase(jobId);
  }
  // Has an effect only on a job that has not yet passed its gate, so it belongs before Enter.
  // Closing a gate cannot make a waiter's condition true, hence no notify.
  void CloseGate(int32_t jobId) {
    std::lock_guard lock(mMutex);
    mClosed.insert(jobId);
  }
  void OpenGate(int32_t jobId) {
    std::lock_guard lock(mMutex);
    mClosed.erase(jobId);
    mCv.notify_all();
  }
  void RecordReturn(int32_t jobId) {
    std::lock_guard lock(mMutex);
    mReturned.push_back(jobId);
    mCv.notify_all();
  }
  // A job seen finished; several workers may see the same job so.
  void RecordFinished(int32_t jobId) {
    std::lock_guard lock(mMutex);
    mFinished.insert(jobId);
    mCv.notify_all();
  }
  bool WaitForFinished(size_t count) {
    std::unique_lock lock(mMutex);
    return mCv.wait_for(lock, kPatience, [&] { return mFinished.size() >= count; });
  }
  // Counts from the creation of this object, not from the call: after two returns,
  // WaitForReturns(2) succeeds at once and the next job needs WaitForReturns(3). False means that
  // kPatience ran out.
  bool WaitForReturns(size_t count) {
    std::unique_lock lock(mMutex);
    return mCv.wait_for(lock, kPatience, [&] { return mReturned.size() >= count; });
  }
  // Waits until exactly the jobs `ids` are held in their steps.
  bool WaitForInStep(const std::set<int32_t>& ids) {
    std::unique_lock lock(mMutex);
    // Equality, not inclusion. While {1, 3, 4} is awaited, job 2 being in its step as well keeps
    // the condition false, and that is how the limit tests notice a job that was let in too early.
    return mCv.wait_for(lock, kPatience, [&] { return mInStep == ids; });
  }
  std::vector<StepRun> Steps() {
    std::lock_guard lock(mMutex);
    return mSteps;
  }
  // Holds the order in which the PU tasks ran. With several workers that can differ from the order
  // in which jobs left the queue, so the tests that compare orders run a single worker.
  std::vector<int32_t> Returned() {
    std::lock_guard lock(mMutex);
    return mReturned;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mCv;
  std::vector<StepRun> mSteps;
  std::set<int32_t> mInStep;
  std::set<int32_t> mClosed;
  std::vector<int32_t> mReturned;
  // A set, so a job reported by two workers counts once and WaitForFinished counts jobs rather
  // than reports.
  std::set<int32_t> mFinished;
};

// A job step: records itself, waits at the job's gate, answers `result` (or
// throws).
class StepTask : public KovJobTask {
 public:
  StepTask(std::shared_ptr<Shared> shared, int32_t stepId, HRESULT result = S_OK, bool throws = false)
      : mShared(std::move(shared)), mStepId(stepId), mResult(result), mThrows(throws) {}
  HRESULT Run() override {
    // A run without an attached job is recorded under -1 instead of dereferencing null. The gate
    // comes before the throw and the return, so a step that is going to fail can be held as well.
    const int32_t jobId = GetJob() ? GetJob()->GetId() : -1;
    mShared->RecordStep(jobId, mStepId);
    mShared->PassGate(jobId);
    if (mThrows) throw std::runtime_error("step failed");
    return mResult;
  }
  // The copy shares mShared with its prototype, so steps run on different workers' copies end up
  // in one record.
  HRESULT Clone(KovTask** ppTask) override {
    *ppTask = new StepTask(*this);
    return S_OK;
  }

 private:
  std::shared_ptr<Shared> mShared;
  int32_t mStepId;
  HRESULT mResult;
  bool mThrows;
};

// The PU task: hands the job "back" by recording it.
class ReturnTask : public KovJobTask {
 public:
  explicit ReturnTask(std::shared_ptr<Shared> shared) : mShared(std::move(shared)) {}
  HRESULT Run() override {
    // This happens inside Run, while the PU still holds its reference to the job and counts it as
    // load. A test woken by this record therefore polls with Eventually before it expects the
    // reference count or the load to have dropped.
    mShared->RecordReturn(GetJob()->GetId());
    return S_OK;
  }
  HRESULT Clone(KovTask** ppTask) override {
    *ppTask = new ReturnTask(*this);
    return S_OK;
  }

 private:
  std::shared_ptr<Shared> mShared;
};

// Orders jobs by their project id.
class ProjectScheme : public KovJobScheme {
 public:
  ProjectScheme() : KovJobScheme(1, u"ByProject") {}
  HRESULT Clone(KovJobScheme** ppCopy) const override {
    *ppCopy = new ProjectScheme(*this);
    return S_OK;
  }
  // A larger project id goes first: waiting jobs of projects 1, 5 and 3 leave as 5, 3, 1. If
  // GetProjectId writes nothing, the priority is 0.
  int32_t PriorityOf(const KovJob& job) const override {
    int32_t project = 0;
    (void)const_cast<KovJob&>(job).GetProjectId(&project);
    return project;
  }
};

// Takes over the reference that KovJob::Create gave the test and releases it at the end of the
// scope; the constructor adds none. Copying is deleted because two copies would release the same
// reference twice. A PU holds its own reference while it has the job, so the two may be destroyed
// in either order.
struct JobRef {
  explicit JobRef(KovJob* job) : p(job) {}
  ~JobRef() { p->Release(); }
  JobRef(const JobRef&) = delete;
  KovJob* operator->() const { return p; }
  KovJob* p;
};

// The caller owns the one reference of the new job, usually through JobRef. `steps` are step ids
// in running order; an empty list makes a job that gives the PU no step to run and is useful where
// just the PU task matters.
KovJob* MakeJob(int32_t id, std::vector<int32_t> steps, int32_t project = 0, std::u16string user = u"u") {
  KovJobPlan plan;
  plan.steps = std::move(steps);
  plan.projectId = project;
  plan.user = std::move(user);
  return KovJob::Create(id, plan);
}

// A bounded poll of a condition that other threads make true.
template <class Pred>
bool Eventually(Pred pred) {
  // Real time, so a manual clock installed by a test does not stretch or freeze this limit. The
  // predicate is tried before the deadline is looked at, so it runs at least once.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class KovPUTest : public ::testing::Test {
 protected:
  // A PU serving the given step ids with StepTasks; `threads` workers on its
  // default queue (through its queue configuration).
  std::unique_ptr<KovPU> MakePU(std::vector<int32_t> stepIds, int threads = 2, KovJobScheme** schemes = nullptr,
                                std::map<int32_t, HRESULT> results = {}, std::set<int32_t> throwing = {}) {
    // The queue allows 0 to 4 threads, so a larger `threads` would be cut to 4.
    auto queue = KovMemQueue::Create(u"Q", 0, 4, threads);
    auto unit = KovMemProcessingUnit::Create(u"PU1", {}, queue.Get());
    const int count = static_cast<int>(stepIds.size());
    // The arrays, the tasks in them, the PU task and the scheme table pass to the PU when its
    // construction succeeds, so nothing is freed here.
    int* ids = new int[stepIds.size()];
    auto** tasks = new KovJobTask*[stepIds.size()];
    for (size_t i = 0; i < stepIds.size(); ++i) {
      ids[i] = stepIds[i];
      const int32_t id = stepIds[i];
      // The outcome is chosen by step id. With results {{3, E_OUTOFMEMORY}} and throwing {4}, step
      // 3 returns that code, step 4 throws, and other ids answer S_OK.
      tasks[i] = new StepTask(mShared, id, results.count(id) ? results[id] : S_OK, throwing.count(id) != 0);
    }
    return std::unique_ptr<KovPU>(CreateKovPU(u"PU1", mMgr, new ReturnTask(mShared), nullptr, 100,
                                              {u"Startup", u"PUList", u"PU1"}, nullptr, count, ids, tasks, 0, nullptr,
                                              schemes, true, unit.Get(), nullptr, 2));
  }

  // A PU task that counts the jobs handed to it in `returned`.
  static KovJobTask* CountingTask(KovTest::Counter& returned) {
    // The counter is captured by reference, so a test declares it before the PU. Locals are
    // destroyed in reverse order, which means the PU and its workers are gone before the counter
    // is.
    return new KovTestJobTask([&returned](KovTestJobTask&) {
      returned.Add();
      return S_OK;
    });
  }

  // A PU serving step id 3 with `stepTask` and handing jobs back through
  // `puTask` (both taken over), up to `maxThreads` workers on its queue.
  std::unique_ptr<KovPU> MakeTaskPU(KovJobTask* stepTask, KovJobTask* puTask, int maxThreads) {
    // One thread to start with, whatever maxThreads says; the argument sets just the upper limit.
    // Tests that count task copies rely on there being a single worker.
    auto queue = KovMemQueue::Create(u"Q", 0, maxThreads, 1);
    auto unit = KovMemProcessingUnit::Create(u"PU1", {}, queue.Get());
    return std::unique_ptr<KovPU>(CreateKovPU(u"PU1", mMgr, puTask, nullptr, 100, {u"PU1"}, nullptr, 1, new int[1]{3},
                                              new KovJobTask*[1]{stepTask}, 0, nullptr, nullptr, true, unit.Get(),
                                              nullptr, 2));
  }

  static int32_t Load(KovPU& pu) {
    // Starts at -1 so that a failed GetLoad cannot be mistaken for an empty PU.
    int32_t load = -1;
    EXPECT_EQ(pu.GetLoad(&load), S_OK);
    return load;
  }

  // More threads than the PUs in these tests ask for, so running short is tested with a smaller
  // manager of its own. As a fixture member it outlives the PUs, which are locals of the test
  // bodies and hand their threads back on destruction.
  KovThreadMgr mMgr{64};
  std::shared_ptr<Shared> mShared = std::make_shared<Shared>();
};

TEST_F(KovPUTest, TwoJobsRunTheirStepsOnWorkersAndComeBackThroughThePUTask) {
  auto pu = MakePU({3, 4});
  JobRef a(MakeJob(1, {3, 4}));
  JobRef b(MakeJob(2, {4}));
  ASSERT_EQ(pu->StartThreads(), S_OK);
  ASSERT_EQ(pu->Enter(a.p), S_OK);
  ASSERT_EQ(pu->Enter(b.p), S_OK);
  ASSERT_TRUE(mShared->WaitForReturns(2));

  // Job 1 has steps 3 and 4, and this PU serves both, yet one pass runs just step 3 before the job
  // is handed back. Had step 4 run too, it would have overwritten the map entry and the comparison
  // would fail.
  std::map<int32_t, int32_t> stepOf;
  for (const auto& run : mShared->Steps()) {
    EXPECT_NE(run.thread, std::this_thread::get_id());
    stepOf[run.jobId] = run.stepId;
  }
  EXPECT_EQ(stepOf, (std::map<int32_t, int32_t>{{1, 3}, {2, 4}}));
  // Each job moved past the step it ran, and only that one.
  int32_t next = -1;
  ASSERT_EQ(a->GetCurrentStepIdToRun(&next, nullptr), S_OK);
  EXPECT_EQ(next, 4);
  // Job 2 had one step and has run it, so its current step id is now 0, meaning that nothing is
  // left.
  ASSERT_EQ(b->GetCurrentStepIdToRun(&next, nullptr), S_OK);
  EXPECT_EQ(next, 0);
  // The PU lets go of its references once the PU task has run.
  EXPECT_TRUE(Eventually([&] { return a->GetRefCount() == 1 && b->GetRefCount() == 1; }));
  EXPECT_TRUE(Eventually([&] { return Load(*pu) == 0; }));
}

TEST_F(KovPUTest, LoadCountsQueuedAndRunningJobs) {
  auto pu = MakePU({3}, 1);
  JobRef a(MakeJob(1, {3})), b(MakeJob(2, {3})), c(MakeJob(3, {3}));
  // Holding job 1 in its step keeps the single worker busy, so the split of one running and two
  // queued jobs stands still while the counts are read.
  mShared->CloseGate(1);
  for (auto* job : {a.p, b.p, c.p}) ASSERT_EQ(pu->Enter(job), S_OK);
  EXPECT_EQ(Load(*pu), 3);  // queued, no worker yet
  ASSERT_EQ(pu->StartThreads(), S_OK);
  ASSERT_TRUE(mShared->WaitForInStep({1}));
  EXPECT_EQ(Load(*pu), 3);  // one running, two queued
  KovJobStation* station = nullptr;
  ASSERT_EQ(pu->GetStation(&station), S_OK);
  EXPECT_EQ(station->GetRunningCount(), 1);
  EXPECT_EQ(station->GetQueuedCount(), 2);
  mShared->OpenGate(1);
  ASSERT_TRUE(mShared->WaitForReturns(3));
  EXPECT_EQ(mShared->Returned(), (std::vector<int32_t>{1, 2, 3}));  // arrival order
  EXPECT_TRUE(Eventually([&] { return Load(*pu) == 0; }));
  EXPECT_EQ(pu->GetLoad(nullptr), E_POINTER);
}

TEST_F(KovPUTest, UserAtTheProjectLimitWaitsWhileOthersGoAhead) {
  auto pu = MakePU({3}, 3);
  ASSERT_EQ(pu->SetMaxUserExecutingJobs(7, 1), S_OK);
  JobRef alice1(MakeJob(1, {3}, 7, u"alice"));
  JobRef alice2(MakeJob(2, {3}, 7, u"alice"));
  JobRef bob(MakeJob(3, {3}, 7, u"bob"));
  JobRef aliceElsewhere(MakeJob(4, {3}, 8, u"alice"));  // another project: no limit
  // With the gates closed before the first Enter, a job that a worker takes stays in its step
  // until the test lets it go. Entering the four jobs before StartThreads fixes their arrival
  // order as well.
  for (int32_t id : {1, 2, 3, 4}) mShared->CloseGate(id);
  for (auto* job : {alice1.p, alice2.p, bob.p, aliceElsewhere.p}) ASSERT_EQ(pu->Enter(job), S_OK);
  ASSERT_EQ(pu->StartThreads(), S_OK);
  // Three workers: alice's second job of project 7 is passed over.
  ASSERT_TRUE(mShared->WaitForInStep({1, 3, 4}));
  EXPECT_EQ(Load(*pu), 4);
  // Bob finishing frees a worker, but not alice's turn.
  mShared->OpenGate(3);
  ASSERT_TRUE(mShared->WaitForReturns(1));
  // Job 2 is now the only one queued and a worker is free, yet it has to wait: job 1 still uses up
  // alice's single place in project 7.
  EXPECT_TRUE(mShared->WaitForInStep({1, 4}));
  // Alice's first job finishing its step lets her second one in.
  mShared->OpenGate(1);
  ASSERT_TRUE(mShared->WaitForInStep({2, 4}));
  mShared->OpenGate(2);
  mShared->OpenGate(4);
  ASSERT_TRUE(mShared->WaitForReturns(4));
}

TEST_F(KovPUTest, LiftingTheLimitReleasesWaitingJobs) {
  auto pu = MakePU({3}, 2);
  ASSERT_EQ(pu->SetMaxUserExecutingJobs(7, 1), S_OK);
  JobRef first(MakeJob(1, {3}, 7, u"alice")), second(MakeJob(2, {3}, 7, u"alice"));
  mShared->CloseGate(1);
  mShared->CloseGate(2);
  ASSERT_EQ(pu->Enter(first.p), S_OK);
  ASSERT_EQ(pu->Enter(second.p), S_OK);
  ASSERT_EQ(pu->StartThreads(), S_OK);
  ASSERT_TRUE(mShared->WaitForInStep({1}));
  // A limit of 0 means no limit. The second worker is idle and job 1 is still held, so no arrival
  // or finished step can wake that worker; this call has to do it.
  ASSERT_EQ(pu->SetMaxUserExecutingJobs(7, 0), S_OK);
  ASSERT_TRUE(mShared->WaitForInStep({1, 2}));
  mShared->OpenGate(1);
  mShared->OpenGate(2);
  ASSERT_TRUE(mShared->WaitForReturns(2));
}

struct OrderCase {
  bool withScheme;
  std::vector<int32_t> expected;
};

// The second case hands the PU a scheme at construction. Jobs 11, 12 and 13 have projects 1, 5 and
// 3, so they leave as 12, 13, 11. Job 10 has the lowest priority but comes first, because it was
// taken before the others arrived.
TEST_F(KovPUTest, WaitingJobsGoByArrivalOrByTheSchemesPriority) {
  const OrderCase cases[] = {{false, {10, 11, 12, 13}}, {true, {10, 12, 13, 11}}};
  for (const auto& c : cases) {
    // A fresh record for each case; with the old one, the four returns of the first case would
    // satisfy WaitForReturns in the second at once.
    mShared = std::make_shared<Shared>();
    KovJobScheme** schemes = nullptr;
    if (c.withScheme) {
      // The trailing parentheses set the slots to null, so the one filled below is the only
      // scheme. The table and the scheme go to the PU and are not freed here.
      schemes = new KovJobScheme*[kKovSchemeSlots]();
      schemes[5] = new ProjectScheme;
    }
    auto pu = MakePU({3}, 1, schemes);
    JobRef holder(MakeJob(10, {3}, 0)), low(MakeJob(11, {3}, 1)), high(MakeJob(12, {3}, 5)), mid(MakeJob(13, {3}, 3));
    mShared->CloseGate(10);
    ASSERT_EQ(pu->Enter(holder.p), S_OK);
    ASSERT_EQ(pu->StartThreads(), S_OK);
    // The three other jobs must queue up behind a busy worker. If the worker were idle, it would
    // take job 11 on arrival and there would be nothing to order.
    ASSERT_TRUE(mShared->WaitForInStep({10}));
    for (auto* job : {low.p, high.p, mid.p}) ASSERT_EQ(pu->Enter(job), S_OK);
    mShared->OpenGate(10);
    ASSERT_TRUE(mShared->WaitForReturns(4));
    EXPECT_EQ(mShared->Returned(), c.expected) << "scheme " << c.withScheme;
  }
}

TEST_F(KovPUTest, UpdateConfigurationReordersJobsAlreadyWaiting) {
  auto pu = MakePU({3}, 1);
  JobRef holder(MakeJob(10, {3}, 0)), low(MakeJob(11, {3}, 1)), high(MakeJob(12, {3}, 9));
  mShared->CloseGate(10);
  ASSERT_EQ(pu->Enter(holder.p), S_OK);
  ASSERT_EQ(pu->StartThreads(), S_OK);
  ASSERT_TRUE(mShared->WaitForInStep({10}));
  ASSERT_EQ(pu->Enter(low.p), S_OK);
  ASSERT_EQ(pu->Enter(high.p), S_OK);
  // Jobs 11 and 12 were queued by arrival, without a scheme. The new table has to reorder them
  // where they wait: project 9 goes before project 1, so 12 overtakes 11, while job 10, already in
  // its step, is unaffected.
  auto** table = new KovJobScheme*[kKovSchemeSlots]();
  table[0] = new ProjectScheme;
  ASSERT_EQ(pu->UpdateConfiguration(table), S_OK);
  mShared->OpenGate(10);
  ASSERT_TRUE(mShared->WaitForReturns(3));
  EXPECT_EQ(mShared->Returned(), (std::vector<int32_t>{10, 12, 11}));
  EXPECT_EQ(pu->UpdateConfiguration(nullptr), E_POINTER);
}

TEST_F(KovPUTest, DestroyingThePUReleasesQueuedJobs) {
  JobRef a(MakeJob(1, {3})), b(MakeJob(2, {3}));
  {
    // The threads are not started, so no worker can touch the jobs and the counts can be read
    // without polling. Each job has two references, the test's and the queue's, and the destructor
    // has to give up the second one.
    auto pu = MakePU({3});
    ASSERT_EQ(pu->Enter(a.p), S_OK);
    ASSERT_EQ(pu->Enter(b.p), S_OK);
    EXPECT_EQ(a->GetRefCount(), 2u);
    EXPECT_EQ(b->GetRefCount(), 2u);
  }
  EXPECT_EQ(a->GetRefCount(), 1u);
  EXPECT_EQ(b->GetRefCount(), 1u);
  EXPECT_TRUE(mShared->Steps().empty());
  EXPECT_EQ(mMgr.GetThreadsOut(), 0u);
}

TEST_F(KovPUTest, DestroyingARunningPUGivesEveryThreadBack) {
  JobRef a(MakeJob(1, {3}));
  {
    auto pu = MakePU({3}, 3);
    ASSERT_EQ(pu->StartThreads(), S_OK);
    EXPECT_EQ(pu->GetThreadCount(), 3);
    EXPECT_EQ(mMgr.GetThreadsOut(), 3u);
    ASSERT_EQ(pu->Enter(a.p), S_OK);
    ASSERT_TRUE(mShared->WaitForReturns(1));
  }
  // Read at once, without Eventually: the destructor must not return before its workers have let
  // go of the job and their threads are back with the manager.
  EXPECT_EQ(mMgr.GetThreadsOut(), 0u);
  EXPECT_EQ(a->GetRefCount(), 1u);
}

TEST_F(KovPUTest, StoppedPUKeepsNewJobsQueuedAndRunsThemWhenStartedAgain) {
  auto pu = MakePU({3}, 2);
  ASSERT_EQ(pu->StartThreads(), S_OK);
  // Starting a PU that already runs changes nothing and says so with S_FALSE.
  EXPECT_EQ(pu->StartThreads(), S_FALSE);
  ASSERT_EQ(pu->StopThreads(), S_OK);
  // StopThreads asks the workers to leave and does not wait for them. Without this wait the thread
  // count below could still include a worker on its way out.
  ASSERT_EQ(pu->WaitForPUCompletion(10000), S_OK);
  EXPECT_EQ(pu->GetThreadCount(), 0);
  JobRef a(MakeJob(1, {3}));
  ASSERT_EQ(pu->Enter(a.p), S_OK);
  // A stopped PU still accepts jobs and counts them as load; they wait for the next StartThreads.
  EXPECT_EQ(Load(*pu), 1);
  ASSERT_EQ(pu->StartThreads(), S_OK);
  ASSERT_TRUE(mShared->WaitForReturns(1));
  EXPECT_TRUE(Eventually([&] { return pu->GetThreadCount() == 2; }));
}

TEST_F(KovPUTest, WaitForPUCompletionTimesOutWhileAJobIsInItsStep) {
  // The timeout of the wait below is measured on this clock, which stands still until it is
  // advanced. The test therefore needs no real 50 milliseconds, but another thread has to move the
  // time on while this one is blocked.
  QDataType::ScopedManualClock clock;
  auto pu = MakePU({3}, 1);
  JobRef a(MakeJob(1, {3}));
  mShared->CloseGate(1);
  ASSERT_EQ(pu->Enter(a.p), S_OK);
  ASSERT_EQ(pu->StartThreads(), S_OK);
  ASSERT_TRUE(mShared->WaitForInStep({1}));
  ASSERT_EQ(pu->StopThreads(), S_OK);
  std::atomic<bool> waited{false};
  std::thread advancer([&] {
    // Moves the manual clock on until the wait below has given up.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // Nobody knows when the wait below begins, so time is moved in steps of 10 until it has
    // returned, rather than once by 50. The real-time deadline ends the loop if it does not
    // return.
    while (!waited.load() && std::chrono::steady_clock::now() < deadline) {
      clock->Advance(10);
      std::this_thread::yield();
    }
  });
  EXPECT_EQ(pu->WaitForPUCompletion(50), kKovPUWaitTimedOut);
  // Set before the join, since this flag is what ends the advancer's loop early.
  waited = true;
  advancer.join();
  mShared->OpenGate(1);
  ASSERT_TRUE(mShared->WaitForReturns(1));
  // Nothing moves the manual clock any more, so this wait can end only because the worker has
  // left.
  EXPECT_EQ(pu->WaitForPUCompletion(QSynch::kInfinite), S_OK);
}

TEST_F(KovPUTest, StepNotServedHereGoesStraightToThePUTask) {
  auto pu = MakePU({3});
  JobRef job(MakeJob(1, {99}));
  ASSERT_EQ(pu->StartThreads(), S_OK);
  ASSERT_EQ(pu->Enter(job.p), S_OK);
  ASSERT_TRUE(mShared->WaitForReturns(1));
  EXPECT_TRUE(mShared->Steps().empty());
  // An unserved step is neither skipped nor turned into an error: the job comes back with 99 still
  // as its current step, so whoever gets it next can send it on.
  int32_t step = 0;
  ASSERT_EQ(job->GetCurrentStepIdToRun(&step, nullptr), S_OK);
  EXPECT_EQ(step, 99);
}

TEST_F(KovPUTest, FailingOrThrowingStepRecordsAnErrorAndTheWorkerGoesOn) {
  // Step 3 returns E_OUTOFMEMORY, which is recorded as it is. Step 4 throws a std::runtime_error,
  // which carries no HRESULT, so E_FAIL is recorded. There is a single worker, so three returns
  // show that the thread survived both failures.
  auto pu = MakePU({3, 4}, 1, nullptr, {{3, E_OUTOFMEMORY}}, {4});
  JobRef failing(MakeJob(1, {3, 5})), throwing(MakeJob(2, {4, 5})), fine(MakeJob(3, {}));
  ASSERT_EQ(pu->StartThreads(), S_OK);
  for (auto* job : {failing.p, throwing.p, fine.p}) ASSERT_EQ(pu->Enter(job), S_OK);
  ASSERT_TRUE(mShared->WaitForReturns(3));
  int32_t step = 0;
  // The plan named step 5 as the next one; the failure puts the error step in its place.
  ASSERT_EQ(failing->GetCurrentStepIdToRun(&step, nullptr), S_OK);
  EXPECT_EQ(step, 10);  // the error step
  ASSERT_EQ(failing->GetErrors().size(), 1u);
  EXPECT_EQ(failing->GetErrors()[0].code, E_OUTOFMEMORY);
  ASSERT_EQ(throwing->GetErrors().size(), 1u);
  EXPECT_EQ(throwing->GetErrors()[0].code, E_FAIL);
}

// A worker makes its copies of the step task and the PU task once and runs
// every later job with them; each run starts as on a fresh copy (outcome 0,
// the job attached) and leaves the copy detached. A copy that could not be
// made fails that job's step only: the next job gets the copy.
// The step time a PU records is the step's own: at least what the step
// measured of itself, at most what the whole job took as the test saw it
// (a clock read at the wrong rate would fall outside), in the bucket of
// that time.
TEST_F(KovPUTest, AStepIsRecordedWithItsDurationInTheStepHistogram) {
  using Clock = std::chrono::steady_clock;
  // Atomic because the worker writes it inside the step and the test thread reads it afterwards.
  std::atomic<int64_t> insideMicros{0};
  auto* stepTask = new KovTestJobTask([&](KovTestJobTask&) {
    // Spins for at least 2500 microseconds and stores the time that really passed, which may be
    // longer if the thread was interrupted. This is the lower bound for what the PU records.
    const auto start = Clock::now();
    while (Clock::now() < start + std::chrono::microseconds(2500)) {
    }
    insideMicros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    return S_OK;
  });
  KovTest::Counter returned;
  auto* puTask = CountingTask(returned);
  std::unique_ptr<KovPU> pu(MakeTaskPU(stepTask, puTask, 1));
  ASSERT_EQ(pu->StartThreads(), S_OK);
  JobRef job(MakeJob(1, {3}));
  const auto entered = Clock::now();
  ASSERT_EQ(pu->Enter(job.p), S_OK);
  ASSERT_TRUE(returned.WaitFor(1));
  // Measured from before Enter until after the PU task reported, so it encloses the step together
  // with the queueing around it. That makes it the upper bound.
  const auto outerMicros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - entered).count();
  // Read while the worker is still running, so the sum has to include the counters of live workers
  // and not just those of workers that have left.
  KovPUStepStats::Snapshot stats;
  ASSERT_EQ(pu->GetStepStats(&stats), S_OK);
  EXPECT_EQ(stats.steps, 1u);
  // The microsecond of slack here and in the next check covers rounding between the separate
  // measurements.
  EXPECT_GE(static_cast<int64_t>(stats.totalMicros), insideMicros.load() - 1);
  EXPECT_LE(static_cast<int64_t>(stats.totalMicros), outerMicros + 1);
  // With one step recorded, the total is that step's duration and names its bucket. A step of 2500
  // microseconds belongs in bucket 12, as 2048 < 2500 <= 4096.
  EXPECT_EQ(stats.buckets[KovPUStepStats::BucketOf(stats.totalMicros)], 1u);
  ASSERT_EQ(pu->StopThreads(), S_OK);
  ASSERT_EQ(pu->WaitForPUCompletion(10000), S_OK);
}

// Steps counted by workers that have gone are still in the sum: a worker's
// own counters are folded into the PU's when it leaves.
TEST_F(KovPUTest, StepsOfWorkersThatLeftStayCounted) {
  KovTest::Counter returned;
  auto* stepTask = new KovTestJobTask();
  auto* puTask = CountingTask(returned);
  std::unique_ptr<KovPU> pu(MakeTaskPU(stepTask, puTask, 4));
  // JobRef can be neither copied nor moved, so the vector holds pointers to it and can still grow.
  std::vector<std::unique_ptr<JobRef>> jobs;
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(pu->StartThreads(), S_OK);
    for (int i = 0; i < 10; ++i) {
      jobs.push_back(std::make_unique<JobRef>(MakeJob(100 * round + i, {3})));
      ASSERT_EQ(pu->Enter(jobs.back()->p), S_OK);
    }
    // The counter runs on across the rounds, so the targets are 10, 20 and 30.
    ASSERT_TRUE(returned.WaitFor(10 * (round + 1)));
    ASSERT_EQ(pu->StopThreads(), S_OK);
    ASSERT_EQ(pu->WaitForPUCompletion(10000), S_OK);
    // Once the wait has returned, this round's worker is gone and the PU's own totals must hold
    // its ten steps. They also have to survive the restart in the next round: 10, then 20, then
    // 30.
    KovPUStepStats::Snapshot stats;
    ASSERT_EQ(pu->GetStepStats(&stats), S_OK);
    EXPECT_EQ(stats.steps, 10u * (round + 1)) << "round " << round;
  }
}

// A worker's step copy that threw is in an unknown state: it is dropped, and
// the worker's next job runs on a fresh copy.
TEST_F(KovPUTest, AStepCopyThatThrewIsReplacedByAFreshCopy) {
  std::atomic<int> calls{0};
  std::mutex mutex;
  std::set<const KovJobTask*> copiesSeen;
  auto* stepTask = new KovTestJobTask([&](KovTestJobTask& t) -> HRESULT {
    {
      std::lock_guard lock(mutex);
      copiesSeen.insert(&t);
    }
    // Only the first run throws. It hits the first job, whose error is recorded, and the second
    // job must finish without one.
    if (calls.fetch_add(1) == 0) throw QBase::Message(u"step failed");
    return S_OK;
  });
  // Fetched before the PU takes over the prototype. It counts clones and live objects for the
  // prototype and its copies together, so the test can follow copies it has no pointer to.
  const auto stepShared = stepTask->GetShared();
  KovTest::Counter returned;
  auto* puTask = CountingTask(returned);
  std::unique_ptr<KovPU> pu(MakeTaskPU(stepTask, puTask, 1));
  ASSERT_EQ(pu->StartThreads(), S_OK);
  JobRef first(MakeJob(1, {3}));
  ASSERT_EQ(pu->Enter(first.p), S_OK);
  ASSERT_TRUE(returned.WaitFor(1));
  JobRef second(MakeJob(2, {3}));
  ASSERT_EQ(pu->Enter(second.p), S_OK);
  ASSERT_TRUE(returned.WaitFor(2));
  ASSERT_EQ(first->GetErrors().size(), 1u);
  EXPECT_TRUE(second->GetErrors().empty());
  EXPECT_EQ(stepShared->clones.load(), 2);  // one worker: the copy was made again
  ASSERT_EQ(pu->StopThreads(), S_OK);
  ASSERT_EQ(pu->WaitForPUCompletion(10000), S_OK);
  // One live object is the prototype. Both the copy that threw and the one that replaced it must
  // be gone after the worker has left.
  EXPECT_TRUE(Eventually([&] { return stepShared->live.load() == 1; }));
}

TEST_F(KovPUTest, AWorkerReusesItsTaskCopiesAndEachRunStartsAsOnAFreshCopy) {
  std::mutex mutex;
  std::set<const KovJobTask*> stepCopies;
  std::atomic<int> dirtyRuns{0};
  auto* stepTask = new KovTestJobTask([&](KovTestJobTask& t) {
    // A reused copy has to look new: outcome 0 and a job attached. The outcome set in the next
    // line would show up here in the next run if the worker did not reset the copy.
    if (t.GetOutcome() != 0 || !t.GetJob()) dirtyRuns.fetch_add(1);
    t.SetOutcome(5);  // would leak into the next job's run without the reset
    std::lock_guard lock(mutex);
    stepCopies.insert(&t);
    return S_OK;
  });
  const auto stepShared = stepTask->GetShared();
  KovTest::Counter returned;
  auto* puTask = new KovTestJobTask([&](KovTestJobTask& t) {
    if (t.GetOutcome() != 0 || !t.GetJob()) dirtyRuns.fetch_add(1);
    t.SetOutcome(7);
    returned.Add();
    return S_OK;
  });
  const auto puShared = puTask->GetShared();
  std::unique_ptr<KovPU> pu(MakeTaskPU(stepTask, puTask, 1));
  ASSERT_EQ(pu->StartThreads(), S_OK);

  // The first job's step copy cannot be made: that step fails, the job goes
  // on to its PU task.
  stepShared->cloneResult = E_OUTOFMEMORY;
  // The clone failure is set before the first Enter, so the first copy a job calls for meets it.
  // No step runs for this job, but its PU task does, and the job ends with the clone's error code.
  JobRef first(MakeJob(1, {3}));
  ASSERT_EQ(pu->Enter(first.p), S_OK);
  ASSERT_TRUE(returned.WaitFor(1));
  ASSERT_EQ(first->GetErrors().size(), 1u);
  EXPECT_EQ(first->GetErrors()[0].code, E_OUTOFMEMORY);
  // The only worker has finished with the first job's step by now, so the next job is the first
  // for which cloning can succeed.
  stepShared->cloneResult = S_OK;

  constexpr int kJobs = 20;
  std::vector<std::unique_ptr<JobRef>> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(std::make_unique<JobRef>(MakeJob(10 + i, {3})));
    ASSERT_EQ(pu->Enter(jobs.back()->p), S_OK);
  }
  ASSERT_TRUE(returned.WaitFor(1 + kJobs));
  for (const auto& job : jobs) EXPECT_EQ((*job)->GetStepsRun(), std::vector<int32_t>{3});
  // Twenty runs, not 21, because the first job had no copy to run on. The PU task ran for that job
  // too and so reaches 21. The failed attempt is not counted as a clone.
  EXPECT_EQ(stepShared->runs.load(), kJobs);
  EXPECT_EQ(stepShared->clones.load(), 1);  // one worker, one copy
  EXPECT_EQ(puShared->clones.load(), 1);
  EXPECT_EQ(puShared->runs.load(), 1 + kJobs);
  EXPECT_EQ(stepCopies.size(), 1u);
  EXPECT_EQ(dirtyRuns.load(), 0);
  // The copies go with the worker: only the prototypes are left.
  ASSERT_EQ(pu->StopThreads(), S_OK);
  ASSERT_EQ(pu->WaitForPUCompletion(10000), S_OK);
  EXPECT_TRUE(Eventually([&] { return stepShared->live.load() == 1 && puShared->live.load() == 1; }));
}

// The PU task of the fault-handler test: hands the job back, then throws.
class ThrowingReturnTask : public KovJobTask {
 public:
  explicit ThrowingReturnTask(std::shared_ptr<Shared> shared) : mShared(std::move(shared)) {}
  HRESULT Run() override {
    // Recorded before the throw, so the test can wait for the return although Run does not end
    // normally. The exception is a QBase::Message, unlike the std::runtime_error of StepTask,
    // which lets the handler's records tell the two apart.
    mShared->RecordReturn(GetJob()->GetId());
    throw QBase::Message(u"PU task failed");
  }
  HRESULT Clone(KovTask** ppTask) override {
    *ppTask = new ThrowingReturnTask(*this);
    return S_OK;
  }

 private:
  std::shared_ptr<Shared> mShared;
};

// What the installed fault handler saw: the operation and whether the
// exception in flight was the base library's.
struct FaultSeen {
  std::mutex mutex;
  std::vector<std::pair<std::u16string, bool>> calls;
};
// A global because the handler is a plain function and has nowhere to keep a pointer to the test's
// state. Worker threads write it and the test thread reads it, hence the mutex.
FaultSeen gFaultSeen;
constexpr HRESULT kHandlerCode = static_cast<HRESULT>(0x8004F00Du);

// Has to be called from within a catch block: the bare `throw` rethrows the exception being
// handled to find out its type, and without one the program would terminate. The returned code
// becomes the error recorded for a failed step.
HRESULT RecordingFaultHandler(const char16_t* operation) {
  bool message = false;
  try {
    throw;
  } catch (const QBase::Message&) {
    message = true;
  } catch (...) {
  }
  std::lock_guard lock(gFaultSeen.mutex);
  gFaultSeen.calls.emplace_back(operation, message);
  return kHandlerCode;
}

TEST_F(KovPUTest, ThrowingStepAndPUTasksGoToTheFaultHandlerWhoseCodeTheStepRecords) {
  SetKovPUTaskFaultHandler(&RecordingFaultHandler);
  // Resets the handler even if an ASSERT leaves the test early. It is declared before the PU and
  // so destroyed after it, which keeps the handler in place for as long as workers can call it.
  struct Restore {
    ~Restore() { SetKovPUTaskFaultHandler(nullptr); }
  } restore;
  {
    std::lock_guard lock(gFaultSeen.mutex);
    gFaultSeen.calls.clear();
  }
  auto queue = KovMemQueue::Create(u"Q", 0, 4, 1);
  auto unit = KovMemProcessingUnit::Create(u"PU1", {}, queue.Get());
  auto* ids = new int[1]{4};
  auto** tasks = new KovJobTask*[1]{new StepTask(mShared, 4, S_OK, /*throws=*/true)};
  std::unique_ptr<KovPU> pu(CreateKovPU(u"PU1", mMgr, new ThrowingReturnTask(mShared), nullptr, 100,
                                        {u"Startup", u"PUList", u"PU1"}, nullptr, 1, ids, tasks, 0, nullptr, nullptr,
                                        true, unit.Get(), nullptr, 2));
  JobRef job(MakeJob(1, {4, 5}));
  ASSERT_EQ(pu->StartThreads(), S_OK);
  ASSERT_EQ(pu->Enter(job.p), S_OK);
  ASSERT_TRUE(mShared->WaitForReturns(1));
  // The handler runs after the PU task has recorded its return; the PU's
  // reference goes after the handler.
  ASSERT_TRUE(Eventually([&] { return job->GetRefCount() == 1u; }));
  // One error, not two: the throwing PU task reaches the handler but adds nothing to the job. The
  // step's error carries the handler's code in place of E_FAIL.
  ASSERT_EQ(job->GetErrors().size(), 1u);
  EXPECT_EQ(job->GetErrors()[0].code, kHandlerCode);
  std::lock_guard lock(gFaultSeen.mutex);
  // The step comes first and threw a std::runtime_error, so its flag is false; the PU task follows
  // with a QBase::Message and true.
  const std::vector<std::pair<std::u16string, bool>> expected = {{u"RunJobTask", false}, {u"RunPUTask", true}};
  EXPECT_EQ(gFaultSeen.calls, expected);
}

TEST_F(KovPUTest, EnterRefusesNullJobsAndUnknownQueues) {
  auto pu = MakePU({3});
  EXPECT_EQ(pu->Enter(nullptr), E_POINTER);
  JobRef job(MakeJob(1, {3}));
  EXPECT_EQ(pu->EnterQ(job.p, u"NoSuchQueue"), E_INVALIDARG);
  // A refused job leaves no trace: the PU keeps no reference to it and does not count it as load.
  EXPECT_EQ(job->GetRefCount(), 1u);
  EXPECT_EQ(Load(*pu), 0);
}

TEST_F(KovPUTest, TopLevelQueuesAreAddedUpdatedAndServed) {
  auto pu = MakePU({3}, 1);
  auto config = KovMemQueue::Create(u"WH", 1, 3, 2);
  // Updating an unknown queue answers S_FALSE and creates nothing, so the AddTopLevelQ that
  // follows still finds the name free and returns S_OK.
  EXPECT_EQ(pu->UpdateTopLevelQ(u"{GUID-1}", config.Get()), S_FALSE);
  ASSERT_EQ(pu->AddTopLevelQ(u"{GUID-1}", config.Get()), S_OK);
  int32_t threads = 0;
  ASSERT_EQ(pu->GetThreadsForQ(&threads, {u"{GUID-1}"}), S_OK);
  EXPECT_EQ(threads, 2);
  config->SetThreads(3);
  ASSERT_EQ(pu->UpdateTopLevelQ(u"{GUID-1}", config.Get()), S_OK);
  ASSERT_EQ(pu->GetThreadsForQ(&threads, {u"{GUID-1}"}), S_OK);
  EXPECT_EQ(threads, 3);
  EXPECT_EQ(pu->AddTopLevelQ(u"{GUID-1}", config.Get()), S_FALSE);  // exists: updated
  EXPECT_EQ(pu->AddTopLevelQ(u"", config.Get()), E_INVALIDARG);

  ASSERT_EQ(pu->StartThreads(), S_OK);
  EXPECT_EQ(pu->GetThreadCount(), 4);  // 1 default + 3 warehouse
  JobRef job(MakeJob(1, {3}));
  ASSERT_EQ(pu->EnterQ(job.p, u"{GUID-1}"), S_OK);
  ASSERT_TRUE(mShared->WaitForReturns(1));
  // The default queue answers both to the path given to the PU at construction and to an empty
  // list.
  ASSERT_EQ(pu->GetThreadsForQ(&threads, {u"Startup", u"PUList", u"PU1"}), S_OK);
  EXPECT_EQ(threads, 1);
  ASSERT_EQ(pu->GetThreadsForQ(&threads, {}), S_OK);
  EXPECT_EQ(threads, 1);
  // An unknown queue yields the error and also sets the output to -1, so the 1 from the previous
  // call does not linger.
  EXPECT_EQ(pu->GetThreadsForQ(&threads, {u"Nope"}), E_INVALIDARG);
  EXPECT_EQ(threads, -1);
  EXPECT_EQ(pu->GetThreadsForQ(nullptr, {}), E_POINTER);
}

TEST_F(KovPUTest, ThreadsMoveWithinTheQueuesLimits) {
  auto pu = MakePU({3}, 2);  // default queue: min 0, max 4, 2 threads
  ASSERT_EQ(pu->StartThreads(), S_OK);
  EXPECT_EQ(pu->GetThreadCount(), 2);
  ASSERT_EQ(pu->AddThreadToMostLoadedQ(1), S_OK);
  EXPECT_EQ(pu->GetThreadCount(), 3);
  // Five are asked for and one fits, and that counts as success. S_FALSE is kept for the case
  // where no thread could be moved, as in the next call.
  ASSERT_EQ(pu->AddThreadToMostLoadedQ(5), S_OK);  // up to the maximum
  EXPECT_EQ(pu->GetThreadCount(), 4);
  EXPECT_EQ(pu->AddThreadToMostLoadedQ(1), S_FALSE);
  // Threads are added before the call returns, but surplus workers leave on their own, so after a
  // release the count is polled. From 4 threads, 3 go and 1 stays.
  ASSERT_EQ(pu->ReleaseThreadFromLeastLoadedQ(3), S_OK);
  EXPECT_TRUE(Eventually([&] { return pu->GetThreadCount() == 1; }));
  // Nine are asked for and the one left goes, because this queue's minimum is 0.
  ASSERT_EQ(pu->ReleaseThreadFromLeastLoadedQ(9), S_OK);
  EXPECT_TRUE(Eventually([&] { return pu->GetThreadCount() == 0; }));
  EXPECT_EQ(pu->ReleaseThreadFromLeastLoadedQ(1), S_FALSE);
  EXPECT_EQ(pu->AddThreadToMostLoadedQ(-1), E_INVALIDARG);
  ASSERT_EQ(pu->SetThreads(3), S_OK);
  EXPECT_EQ(pu->GetThreadCount(), 3);
  EXPECT_EQ(pu->SetThreads(-1), E_INVALIDARG);
  EXPECT_EQ(pu->SetThreadsForQ(1, {u"Nope"}), E_INVALIDARG);
  KovThreadPool* pool = nullptr;
  ASSERT_EQ(pu->GetThreadPool(&pool), S_OK);
  EXPECT_EQ(pool->Size(), 3);
}

TEST_F(KovPUTest, MostLoadedQueueGetsTheThread) {
  auto pu = MakePU({3}, 1);
  // The temporary queue object lives until the end of this statement, which is long enough for the
  // call to read its limits.
  ASSERT_EQ(pu->AddTopLevelQ(u"Busy", KovMemQueue::Create(u"Busy", 1, 4, 1).Get()), S_OK);
  JobRef a(MakeJob(1, {3})), b(MakeJob(2, {3}));
  ASSERT_EQ(pu->EnterQ(a.p, u"Busy"), S_OK);  // not started: they wait
  ASSERT_EQ(pu->EnterQ(b.p, u"Busy"), S_OK);
  // Busy has two jobs for its one thread and the default queue has none, so Busy gets the thread.
  // The PU is not running, so what changes here are the thread targets of the queues.
  ASSERT_EQ(pu->AddThreadToMostLoadedQ(1), S_OK);
  int32_t threads = 0;
  ASSERT_EQ(pu->GetThreadsForQ(&threads, {u"Busy"}), S_OK);
  EXPECT_EQ(threads, 2);
  ASSERT_EQ(pu->GetThreadsForQ(&threads, {}), S_OK);
  EXPECT_EQ(threads, 1);
  ASSERT_EQ(pu->ReleaseThreadFromLeastLoadedQ(1), S_OK);  // the idle default queue
  ASSERT_EQ(pu->GetThreadsForQ(&threads, {}), S_OK);
  EXPECT_EQ(threads, 0);
}

TEST_F(KovPUTest, StartReportsAThreadManagerThatCannotLendEnough) {
  // One thread to lend against three wanted. The manager is declared before the PU and so outlives
  // it.
  KovThreadMgr small(1);
  auto queue = KovMemQueue::Create(u"Q", 0, 4, 3);
  auto unit = KovMemProcessingUnit::Create(u"PU1", {}, queue.Get());
  KovPU pu(u"PU1", small, new ReturnTask(mShared), nullptr, 100, {}, nullptr, 0, nullptr, nullptr, 0, nullptr,
           nullptr, false, unit.Get(), nullptr, 0);
  // The start reports failure but keeps the worker it did get: the thread count is 1, and a job
  // entered afterwards is still served.
  EXPECT_EQ(pu.StartThreads(), E_FAIL);
  EXPECT_EQ(pu.GetThreadCount(), 1);
  JobRef job(MakeJob(1, {}));
  ASSERT_EQ(pu.Enter(job.p), S_OK);
  ASSERT_TRUE(mShared->WaitForReturns(1));  // the one worker serves
}

// One row breaks one argument and leaves the others usable, so a row that does not throw points at
// the check that is missing.
struct BadConstruction {
  const char* what;
  bool withPUTask;
  int count;
  bool withIds;
  bool withTasks;
  bool nullTask;
  bool duplicateId;
};

TEST_F(KovPUTest, UnusableConfigurationThrowsAndTakesNothingOver) {
  const BadConstruction cases[] = {
      {"no PU task", false, 1, true, true, false, false},
      {"negative count", true, -1, true, true, false, false},
      {"missing ids", true, 1, false, true, false, false},
      {"missing tasks", true, 1, true, false, false, false},
      {"null task copy", true, 2, true, true, true, false},
      {"duplicate id", true, 2, true, true, false, true},
  };
  // The smart pointers keep ownership while the constructor gets the bare pointers. This works
  // because each row has to throw; a PU that was built after all would free the same objects a
  // second time.
  for (const auto& c : cases) {
    auto puTask = c.withPUTask ? std::make_unique<ReturnTask>(mShared) : nullptr;
    // Two entries are allocated even for rows with a count of 1; `count` alone says how many the
    // constructor may look at.
    std::unique_ptr<int[]> ids(c.withIds ? new int[2]{3, c.duplicateId ? 3 : 4} : nullptr);
    std::unique_ptr<KovJobTask*[]> tasks(c.withTasks ? new KovJobTask*[2]() : nullptr);
    std::unique_ptr<KovJobTask> t0(new StepTask(mShared, 3)), t1(c.nullTask ? nullptr : new StepTask(mShared, 4));
    if (tasks) {
      tasks[0] = t0.get();
      tasks[1] = t1.get();
    }
    EXPECT_THROW(
        {
          KovPU pu(u"PU1", mMgr, puTask.get(), nullptr, 100, {}, nullptr, c.count, ids.get(), tasks.get(), 0,
                   nullptr, nullptr, false, nullptr, nullptr, 0);
        },
        QBase::Message)
        << c.what;
    // Everything is still ours: the unique_ptrs free it (a double free or a
    // leak would show under the sanitizers).
  }
}

TEST(KovPUStaticTest, ThreadParametersComeFromTheQueueOrTheDefaults) {
  struct Case {
    const char* what;
    KovComPtr<KovMemQueue> queue;
    HRESULT hr;
    int minT, maxT, threads;
  };
  // From here on each call on this queue answers E_HANDLE. The expected row shows that the error
  // is returned while the outputs still receive the defaults.
  auto failing = KovMemQueue::Create(u"F", 1, 9, 5);
  failing->FailAll().Arm(E_HANDLE);
  auto silent = KovMemQueue::Create(u"S", 1, 9, 5);
  silent->FailAll().ArmEmpty();  // succeeds without writing a value
  // The defaults passed below are 0, 2000 and 40, and a missing or negative value falls back to
  // its default. The minimum wins over the maximum: 5, 2, 1 becomes 5, 5, 5. Threads are then
  // brought into the range, so 10 with a maximum of 3 becomes 3.
  const Case cases[] = {
      {"no queue", {}, S_OK, 0, 2000, 40},
      {"full queue", KovMemQueue::Create(u"Q", 2, 8, 4), S_OK, 2, 8, 4},
      {"only max", KovMemQueue::Create(u"Q", std::nullopt, 100), S_OK, 0, 100, 40},
      {"failing queue", failing, E_HANDLE, 0, 2000, 40},
      {"queue answering nothing", silent, S_OK, 0, 2000, 40},
      {"min above max", KovMemQueue::Create(u"Q", 5, 2, 1), S_OK, 5, 5, 5},
      {"negative values", KovMemQueue::Create(u"Q", -1, -1, -1), S_OK, 0, 2000, 40},
      {"threads above max", KovMemQueue::Create(u"Q", 1, 3, 10), S_OK, 1, 3, 3},
  };
  for (const auto& c : cases) {
    // None of the rows expects -9, so an output that was not written shows up as a mismatch.
    int minT = -9, maxT = -9, threads = -9;
    EXPECT_EQ(KovPU::GetThreadParameters(u"CommandPU", c.queue.Get(), nullptr, 0, 2000, 40, minT, maxT, threads), c.hr)
        << c.what;
    EXPECT_EQ(minT, c.minT) << c.what;
    EXPECT_EQ(maxT, c.maxT) << c.what;
    EXPECT_EQ(threads, c.threads) << c.what;
  }
}

// Lets the test check that CreateKovPU returned the factory's own object. It does not own that
// object; the test's unique_ptr does.
KovPU* gMadeByFactory = nullptr;
class FakePU : public KovPU {
 public:
  HRESULT GetLoad(int32_t* pLoad) override {
    *pLoad = 42;
    return S_OK;
  }
};
// Stands in for the real constructor, so it has to dispose of what a PU would take over. The test
// passes a count of 0 and null arrays, so there are no step tasks to delete, and deleting null
// does nothing.
KovPU* FakeFactory(const std::u16string&, KovThreadMgr&, KovJobTask* puTask, KovJobTask* check, int,
                   const std::list<std::u16string>&, KovTask*, int, int* ids, KovJobTask** tasks, uint32_t,
                   DependencyManager*, KovJobScheme**, bool, ICZunProcessingUnit*, KovJobSchemeWareHouse*, int) {
  delete puTask;
  delete check;
  delete[] ids;
  delete[] tasks;
  gMadeByFactory = new FakePU;
  return gMadeByFactory;
}

TEST_F(KovPUTest, FactoryDefaultsToTheRealConstructorAndCanBeReplaced) {
  SetKovPUFactory(&FakeFactory);
  std::unique_ptr<KovPU> fake(CreateKovPU(u"X", mMgr, new ReturnTask(mShared), nullptr, 1, {}, nullptr, 0, nullptr,
                                          nullptr, 0, nullptr, nullptr, false, nullptr, nullptr, 0));
  // The default is restored right after the one call, before the checks, so later PUs are built by
  // the real constructor.
  SetKovPUFactory(nullptr);
  EXPECT_EQ(fake.get(), gMadeByFactory);
  EXPECT_EQ(Load(*fake), 42);
  EXPECT_EQ(fake->StartThreads(), E_NOTIMPL);  // what a double leaves alone

  auto real = MakePU({3});
  EXPECT_EQ(dynamic_cast<FakePU*>(real.get()), nullptr);
  EXPECT_EQ(real->GetName(), u"PU1");
  EXPECT_EQ(real->GetId(), 100);
}

}  // namespace

// Real PUs built by the system's PU manager from an in-memory server
// definition, with the executor routing every step: the PU task hands each
// job back to KovJobExec::ReEnter, as a host's PU task does.
namespace {

class ReEnterTask : public KovJobTask {
 public:
  // The executor is not owned and has to outlive the workers that run copies of this task.
  ReEnterTask(KovJobExec* exec, std::shared_ptr<Shared> shared) : mExec(exec), mShared(std::move(shared)) {}
  HRESULT Run() override {
    KovJob* job = GetJob();
    // After this call the job may belong to another worker. It can still be read below because the
    // test keeps its own reference until the PUs have stopped.
    const HRESULT hr = mExec->ReEnter(job);
    // The job may have gone on to another PU and finished there meanwhile.
    if (job->GetJobFinishTime(nullptr)) mShared->RecordFinished(job->GetId());
    return hr;
  }
  HRESULT Clone(KovTask** ppTask) override {
    *ppTask = new ReEnterTask(*this);
    return S_OK;
  }

 private:
  KovJobExec* mExec;
  std::shared_ptr<Shared> mShared;
};

// Does nothing and succeeds; it fills the second task argument of InitPUs.
class GoTask : public KovJobTask {
 public:
  HRESULT Run() override { return S_OK; }
  HRESULT Clone(KovTask** ppTask) override {
    *ppTask = new GoTask;
    return S_OK;
  }
};

class KovPUFlowTest : public KovTest::LoggedTest {};

TEST_F(KovPUFlowTest, JobsWalkTheirStepsThroughRealPUsBuiltFromTheServerDefinition) {
  auto shared = std::make_shared<Shared>();
  KovThreadMgr threads(64);
  auto def = KovMemServerDef::Create();
  def->SetNumericSetting(23, 0);  // no balancing
  auto queue = KovMemQueue::Create(u"Q", 1, 4, 2);
  // TaskA is step 3 and TaskB is step 4, as registered below. Step 3 can run on PU1 only and step
  // 4 on either PU, so jobs can move between the two.
  def->AddProcessingUnit(u"PU1", {u"TaskA", u"TaskB"}, queue.Get());
  def->AddProcessingUnit(u"PU2", {u"TaskB"}, queue.Get());

  PUManager manager(threads);
  ASSERT_EQ(manager.SetCZunServerDef(def.Get()), S_OK);
  KovJobExec exec(&manager);
  exec.Init(nullptr, nullptr);
  ASSERT_EQ(manager.SetJobExec(&exec), S_OK);
  // A KovPU gets its step tasks in its constructor, so they are registered before InitPUs builds
  // the PUs.
  ASSERT_EQ(manager.AddJobTask(u"TaskA", 3, new StepTask(shared, 3)), S_OK);
  ASSERT_EQ(manager.AddJobTask(u"TaskB", 4, new StepTask(shared, 4)), S_OK);
  ASSERT_EQ(manager.InitPUs(new ReEnterTask(&exec, shared), new GoTask), S_OK);
  ASSERT_EQ(manager.StartPUs(), S_OK);

  constexpr int kJobs = 20;
  std::vector<KovJob*> jobs;
  // Even jobs walk 4 then 3, odd ones 3, 4, 4; the repeated step must run twice. The ids start at
  // the even number 1000, so the parity of an id later tells which plan the job had.
  for (int i = 0; i < kJobs; ++i) jobs.push_back(MakeJob(1000 + i, i % 2 ? std::vector<int32_t>{3, 4, 4} : std::vector<int32_t>{4, 3}));
  for (KovJob* job : jobs) ASSERT_EQ(exec.Enter(job), S_OK);
  ASSERT_TRUE(shared->WaitForFinished(kJobs));

  for (KovJob* job : jobs) {
    const auto expected = job->GetId() % 2 ? std::vector<int32_t>{3, 4, 4} : std::vector<int32_t>{4, 3};
    EXPECT_EQ(job->GetStepsRun(), expected) << job->GetId();
    EXPECT_TRUE(job->GetErrors().empty()) << job->GetId();
  }
  // A job is reported as finished from inside the PU task, while its worker still holds a
  // reference. The counts below are exact only after the workers have gone.
  manager.StopPUs();
  ASSERT_EQ(manager.WaitForPUsCompletion(10000), S_OK);
  for (KovJob* job : jobs) {
    EXPECT_EQ(job->GetRefCount(), 1u) << job->GetId();
    job->Release();
  }
  // The executor is declared after the manager and is therefore destroyed first, so the manager
  // has to let go of it while both exist.
  ASSERT_EQ(manager.SetJobExec(nullptr), S_OK);
  exec.Destroy();
}

}  // namespace

namespace {

TEST_F(KovPUFlowTest, WarehouseQueuesOfDatabaseRolesReachEveryRealPU) {
  auto shared = std::make_shared<Shared>();
  KovThreadMgr threads(64);
  auto def = KovMemServerDef::Create();
  def->AddProcessingUnit(u"PU1", {u"TaskA"});
  def->AddProcessingUnit(u"PU2", {u"TaskA"});
  GUID guid;
  ASSERT_TRUE(KovServerDefLoader::ParseGuid("{0000002A-0001-0002-0304-050607080910}", &guid));
  auto roleQueue = KovMemQueue::Create(u"RoleQ", 1, 3, 2);
  KovMemDBRole* role = def->AddDBRole(1, guid, roleQueue.Get());

  PUManager manager(threads);
  ASSERT_EQ(manager.SetCZunServerDef(def.Get()), S_OK);
  ASSERT_EQ(manager.AddJobTask(u"TaskA", 3, new StepTask(shared, 3)), S_OK);
  ASSERT_EQ(manager.InitPUs(new ReturnTask(shared), new GoTask), S_OK);
  ASSERT_EQ(manager.AddDBWarehouseQs(role), S_OK);

  // The queue of a role is found in a PU under the text form of the role's GUID, not under the
  // queue's own name RoleQ.
  const std::list<std::u16string> roleQueueName{QBase::Guid2String(guid)};
  std::vector<KovPU*>* units = nullptr;
  ASSERT_EQ(manager.GetPUList(&units), S_OK);
  // The caller owns the vector it receives, but the PUs in it stay with the manager, so only the
  // vector is freed here.
  std::unique_ptr<std::vector<KovPU*>> owned(units);
  ASSERT_EQ(units->size(), 2u);
  for (KovPU* pu : *units) {
    int32_t count = -1;
    EXPECT_EQ(pu->GetThreadsForQ(&count, roleQueueName), S_OK);
    EXPECT_EQ(count, 2);
  }
  // The new count reaches the PUs through the update that follows: it must find both existing
  // queues and move them from 2 threads to 3.
  roleQueue->SetThreads(3);
  ASSERT_EQ(manager.UpdateDBWarehouseQs(role), S_OK);
  for (KovPU* pu : *units) {
    int32_t count = -1;
    EXPECT_EQ(pu->GetThreadsForQ(&count, roleQueueName), S_OK);
    EXPECT_EQ(count, 3);
  }
  // A job entered into a role's queue is served by that queue's workers.
  ASSERT_EQ(manager.StartPUs(), S_OK);
  // No executor is set in this test, so the job's way ends when ReturnTask records it.
  JobRef job(MakeJob(1, {3}));
  ASSERT_EQ((*units)[1]->EnterQ(job.p, roleQueueName.back()), S_OK);
  ASSERT_TRUE(shared->WaitForReturns(1));
  manager.StopPUs();
  ASSERT_EQ(manager.WaitForPUsCompletion(10000), S_OK);
}

}  // namespace
