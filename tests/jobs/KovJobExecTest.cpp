/*
 * Drives KovJobExec through Enter, ReEnter, ResumeProject and Destroy, and checks where a job ends
 * up: in a processing unit, in the local task, in the parked list, or back with the caller and a
 * failure code. A test creates jobs from a list of steps, scripts the governor check, the PUs and
 * the task prototypes, and then reads the PUs' entry lists, the captured log, the running flag and
 * the reference counts. The fixture registers tasks and PUs before it builds the manager, and the
 * executor is created on the built manager. Scripted results such as 0x12 or 0x55 are unusual
 * success codes, so a test can tell whose answer came through.
 */
#include "jobs/KovJobExec.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <thread>

#include "QBase/Message.h"
#include "QJob/KovJob.h"
#include "pu/PUManagerFixture.h"

namespace {

constexpr int kTaskA = 21;
constexpr int kTaskB = 22;
// Registered as task C but listed by no PU. A lookup for it finds nothing without failing itself,
// which is why the log lines for it show HR = 0.
constexpr int kUnserved = 23;
// The error step that NewJob gives by default. No PU of the fixture serves it, so a job that falls
// back to it goes to the executor's local task.
constexpr int kErrorTask = 10;

// The executor over a manager with scripted PUs: PU1 serves A and B, PU2
// serves B. The governors let every job go on until a test says otherwise.
class KovJobExecTest : public PUManagerFixture {
 protected:
  void SetUp() override {
    Register({{u"A", kTaskA}, {u"B", kTaskB}, {u"C", kUnserved}});
    mDef->AddProcessingUnit(u"PU1", {u"A", u"B"});
    mDef->AddProcessingUnit(u"PU2", {u"B"});
    ASSERT_EQ(Build(), S_OK);
    mPU1 = PU(u"PU1");
    mPU2 = PU(u"PU2");
    auto* local = new KovTestJobTask;
    auto* resume = new KovTestJobTask;
    // The shared state is fetched before Init gets the raw prototypes. Tests script run and read
    // the runs and live counters through it, and it stays valid after the executor has dropped its
    // tasks.
    mLocal = local->GetShared();
    mResume = resume->GetShared();
    mExec = std::make_unique<KovJobExec>(mManager.get());
    mExec->Init(local, resume);
    ASSERT_EQ(mManager->SetJobExec(mExec.get()), S_OK);
    // Drops what building and wiring logged, so that tests can count records exactly, even down to
    // zero.
    mLog.Sink().Clear();
  }
  void TearDown() override {
    // Comes before the releases because the executor still holds a reference on each parked job.
    // Some tests have called Destroy already, so it has to bear a second call.
    mExec->Destroy();
    for (KovJob* job : mJobs) job->Release();
  }
  // The creation reference stays in mJobs until TearDown, so a test must not release the job it
  // gets. Steps are taken in list order; errorStep is where the job goes when a step finds no PU.
  KovJob* NewJob(int id, std::vector<int32_t> steps, int project = 0, int errorStep = kErrorTask) {
    KovJobPlan plan;
    plan.steps = std::move(steps);
    plan.projectId = project;
    plan.errorStep = errorStep;
    KovJob* job = KovJob::Create(id, plan);
    mJobs.push_back(job);
    return job;
  }
  // Governors that hold every job (outcome 2) while `hold` is set.
  void HoldWhile(std::atomic<bool>& hold) {
    // The lambda refers to the caller's flag, which must live until the last Enter or
    // ResumeProject of the test. Both answers return S_OK, so a hold is told by the outcome alone
    // and not mistaken for a failed check.
    mCheckTask->run = [&hold](KovTestJobTask& t) {
      t.SetOutcome(hold.load() ? 2 : 0);
      return S_OK;
    };
  }

  KovScriptedPU* mPU1 = nullptr;
  KovScriptedPU* mPU2 = nullptr;
  std::shared_ptr<KovTestJobTask::Shared> mLocal;
  std::shared_ptr<KovTestJobTask::Shared> mResume;
  std::unique_ptr<KovJobExec> mExec;
  std::vector<KovJob*> mJobs;
};

TEST_F(KovJobExecTest, EnterOfANullJobSucceedsAndDoesNothing) {
  EXPECT_EQ(mExec->Enter(nullptr), S_OK);
  // Not even the line that traces a job entering the executor is written for null.
  EXPECT_EQ(mLog.Sink().Records().size(), 0u);
  EXPECT_EQ(mCheckTask->runs.load(), 0);
}

TEST_F(KovJobExecTest, EnterOfARunningJobDoesNotRouteIt) {
  KovJob* job = NewJob(5, {kTaskA});
  // Set by hand, as if an earlier Enter still had the job. Enter then answers S_OK before it asks
  // the governors, which keeps one job from being routed twice at the same time.
  ASSERT_EQ(job->SetRunning(true, nullptr), S_OK);
  EXPECT_EQ(mExec->Enter(job), S_OK);
  EXPECT_TRUE(mPU1->Entered().empty());
  EXPECT_EQ(mCheckTask->runs.load(), 0);
  EXPECT_EQ(mLog.Count("Kernel", "Job Trace", "KovJobExec::Enter: Job:5, already running."), 1u);
  EXPECT_EQ(mLog.Count("Kernel", "Scope Trace", "KovJobExec::Enter: Job:5 enters the executor."), 1u);
}

TEST_F(KovJobExecTest, AStepGoesToTheLeastLoadedServingPUAndTheJobStaysRunning) {
  mPU1->mLoad = 3;
  mPU2->mLoad = 1;
  KovJob* job = NewJob(6, {kTaskB});
  // A success code other than S_OK: an executor that made up its own S_OK would fail here. PU1
  // serves B as well, but its load of 3 loses against 1.
  mPU2->mEnterResult = static_cast<HRESULT>(0x12);
  EXPECT_EQ(mExec->Enter(job), 0x12);  // the PU's answer is the executor's
  EXPECT_EQ(mPU2->Entered(), std::vector<KovJob*>{job});
  EXPECT_TRUE(mPU1->Entered().empty());
  EXPECT_TRUE(job->IsRunning());
  EXPECT_EQ(mLog.Count("Kernel", "Job Trace", "KovJobExec::Enter: Job:6, not previously running, enters the executor."),
            1u);
}

TEST_F(KovJobExecTest, AJobThePURefusesIsNoLongerRunningAndCanBeEnteredAgain) {
  KovJob* job = NewJob(16, {kTaskA});
  mPU1->mEnterResult = E_OUTOFMEMORY;
  EXPECT_EQ(mExec->Enter(job), E_OUTOFMEMORY);
  // The flag that Enter set has to be cleared on a refusal. Otherwise the second Enter would take
  // the already-running path and return S_OK without reaching the PU.
  EXPECT_FALSE(job->IsRunning());
  mPU1->mEnterResult = S_OK;
  EXPECT_EQ(mExec->Enter(job), S_OK);
  // The scripted PU records a job even when it refuses it, so both tries are listed.
  EXPECT_EQ(mPU1->Entered(), (std::vector<KovJob*>{job, job}));
  EXPECT_TRUE(job->IsRunning());
}

TEST_F(KovJobExecTest, StepZeroSetsTheFinishTimeAndLeavesTheRunningFlag) {
  // ReEnter is called directly because Enter would set the flag itself. Trying both starting
  // values shows that step 0 neither sets nor clears it.
  for (bool running : {false, true}) {
    KovJob* job = NewJob(7, {});
    ASSERT_EQ(job->SetRunning(running, nullptr), S_OK);
    EXPECT_EQ(mExec->ReEnter(job), S_OK);
    EXPECT_TRUE(job->GetJobFinishTime(nullptr));
    EXPECT_EQ(job->IsRunning(), running);
  }
}

TEST_F(KovJobExecTest, StepTwoRunsTheLocalTaskInTheCallingThreadAndClearsTheFlag) {
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ranOn;
  KovJob* seen = nullptr;
  mLocal->run = [&](KovTestJobTask& t) {
    ranOn = std::this_thread::get_id();
    seen = t.GetJob();
    return static_cast<HRESULT>(0x77);
  };
  KovJob* job = NewJob(8, {2});
  EXPECT_EQ(mExec->Enter(job), 0x77);
  EXPECT_EQ(ranOn, caller);
  EXPECT_EQ(seen, job);
  // Unlike steps 10 and 11, where the flag stays set after the local task returns, step 2 ends
  // with it cleared.
  EXPECT_FALSE(job->IsRunning());
  // The live counter includes the prototype, so 1 is its resting value.
  EXPECT_EQ(mLocal->live.load(), 1);  // the copy is gone
}

TEST_F(KovJobExecTest, AJobTheGovernorsHoldIsParkedWithAReferenceOfTheExecutor) {
  std::atomic<bool> hold{true};
  HoldWhile(hold);
  KovJob* job = NewJob(9, {kTaskA}, 4);
  // Taken before parking, so the executor's own reference shows up as one more.
  const uint32_t refs = job->GetRefCount();
  EXPECT_EQ(mExec->Enter(job), S_KOV_JOB_PARKED);
  int32_t status = 0;
  ASSERT_EQ(job->GetStatus(&status), S_OK);
  EXPECT_EQ(status, 9);
  // Parking clears the flag; a job still marked as running could not be routed by a later Enter.
  EXPECT_FALSE(job->IsRunning());
  EXPECT_EQ(job->GetRefCount(), refs + 1);
  EXPECT_EQ(mExec->GetParkedJobIds(), std::vector<int>{9});
  EXPECT_TRUE(mPU1->Entered().empty());
  // Destroy lets the parked job go.
  mExec->Destroy();
  // The reference is given back and the list emptied together, so the Destroy in TearDown finds no
  // job to release a second time.
  EXPECT_EQ(job->GetRefCount(), refs);
  EXPECT_TRUE(mExec->GetParkedJobIds().empty());
}

TEST_F(KovJobExecTest, AGovernorFailureIsReturnedAndClearsTheFlag) {
  mCheckTask->run = [](KovTestJobTask&) { return E_HANDLE; };
  KovJob* job = NewJob(10, {kTaskA});
  // A failed check is neither a hold nor a go-ahead: its code comes back unchanged, and the job is
  // neither parked nor routed.
  EXPECT_EQ(mExec->Enter(job), E_HANDLE);
  EXPECT_FALSE(job->IsRunning());
  EXPECT_TRUE(mPU1->Entered().empty());
}

// The host's code that the executor runs throws: the job comes back with the
// exception's code, no longer running, and the next Enter routes it.
TEST_F(KovJobExecTest, AGovernorCheckThatThrowsHandsTheJobBackAndItCanBeEnteredAgain) {
  // One row for QBase::Message and one for another exception type. The two differ in the code that
  // Enter returns and in the id of the log record.
  struct Case {
    std::function<void()> raise;
    HRESULT code;
    uint32_t messageId;
  } cases[] = {
      {[] { throw QBase::Message(u"no governors"); }, E_KOV_BASE_EXCEPTION,
       static_cast<uint32_t>(KOV_EXCEPTION_CAUGHT)},
      {[] { throw std::runtime_error("no governors"); }, E_KOV_TASK_EXCEPTION,
       static_cast<uint32_t>(KOV_UNKNOWN_EXCEPTION_CAUGHT)},
  };
  int id = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::atomic<bool> throws{true};
    mCheckTask->run = [&](KovTestJobTask&) {
      if (throws.load()) c.raise();
      return S_OK;
    };
    // Cleared for each case, so the counts below cover just this job's two Enter calls.
    mLog.Sink().Clear();
    KovJob* job = NewJob(++id, {kTaskA});
    EXPECT_EQ(mExec->Enter(job), c.code);
    EXPECT_FALSE(job->IsRunning());
    EXPECT_EQ(mLog.Sink().CountIf([&](const QLog::LogRecord& r) { return r.messageId == c.messageId; }), 1u);
    throws = false;
    EXPECT_EQ(mExec->Enter(job), S_OK);
    EXPECT_EQ(mPU1->Entered().back(), job);
    // S_OK from the second Enter would not prove enough, since an already-running job gets S_OK
    // too. This count and the PU's last entry show that the job really was routed.
    EXPECT_EQ(mLog.CountContaining("Kernel", "Job Trace", "already running."), 0u);
  }
  // Four Enter calls have run by now and two of them threw. The check task's resting count is 3,
  // and a leaked copy would raise it.
  EXPECT_EQ(mCheckTask->live.load(), 3);  // the copies that threw are gone
}

TEST_F(KovJobExecTest, AnErrorStepLocalTaskThatThrowsHandsTheJobBackNoLongerRunning) {
  // The return type has to be written out: a body that only throws would be deduced as void, which
  // does not fit a task's run function.
  mLocal->run = [](KovTestJobTask&) -> HRESULT { throw QBase::Message(u"local task failed"); };
  KovJob* job = NewJob(95, {kErrorTask});
  EXPECT_EQ(mExec->Enter(job), E_KOV_BASE_EXCEPTION);
  // A local task that returns at step 10 leaves the flag set; one that throws gets it cleared, so
  // the job can be entered again.
  EXPECT_FALSE(job->IsRunning());
  // Looks for class, method and message text separately, so the test does not depend on how the
  // line is put together.
  EXPECT_EQ(mLog.Sink().CountIf([](const QLog::LogRecord& r) {
              return r.level == "Error" && r.messageId == static_cast<uint32_t>(KOV_EXCEPTION_CAUGHT) &&
                     r.text.find("KovJobExec") != std::string::npos && r.text.find("ReEnter") != std::string::npos &&
                     r.text.find("local task failed") != std::string::npos;
            }),
            1u);
  EXPECT_EQ(mLocal->live.load(), 1);  // the copy that threw is gone
}

TEST_F(KovJobExecTest, AResumeTaskThatThrowsIsReportedAndItsJobIsResumed) {
  std::atomic<bool> hold{true};
  HoldWhile(hold);
  KovJob* a = NewJob(96, {kTaskA}, 7);
  KovJob* b = NewJob(97, {kTaskA}, 7);
  ASSERT_EQ(mExec->Enter(a), S_KOV_JOB_PARKED);
  ASSERT_EQ(mExec->Enter(b), S_KOV_JOB_PARKED);
  hold = false;
  // An int belongs to no exception class, so only a catch-all handler can stop it.
  mResume->run = [](KovTestJobTask&) -> HRESULT { throw 7; };
  EXPECT_EQ(mExec->ResumeProject(7), S_OK);
  EXPECT_TRUE(mExec->GetParkedJobIds().empty());
  EXPECT_EQ(mPU1->Entered(), (std::vector<KovJob*>{a, b}));
  // One record for each of the two jobs: the first throw does not end the walk, and both jobs
  // still reach PU1.
  EXPECT_EQ(mLog.Sink().CountIf([](const QLog::LogRecord& r) {
              return r.level == "Fatal" && r.messageId == static_cast<uint32_t>(KOV_UNKNOWN_EXCEPTION_CAUGHT);
            }),
            2u);
  EXPECT_EQ(mResume->live.load(), 1);
}

TEST_F(KovJobExecTest, AGovernorPrototypeWhoseCopyIsEmptyLetsTheJobGoOn) {
  // With an empty copy there is no check to run, and the executor takes that as consent rather
  // than as an error or a hold.
  mCheckTask->cloneEmpty = true;
  KovJob* job = NewJob(98, {kTaskA});
  EXPECT_EQ(mExec->Enter(job), S_OK);
  EXPECT_EQ(mPU1->Entered(), std::vector<KovJob*>{job});
  EXPECT_TRUE(job->IsRunning());
}

TEST_F(KovJobExecTest, AStepNoPUServesRecordsTheErrorAndMovesTheJobToItsErrorStep) {
  mLocal->run = [](KovTestJobTask&) { return static_cast<HRESULT>(0x55); };
  // Step 23 finds no PU, so the job moves to error step 10. That has no PU either and ends in the
  // local task, whose 0x55 is returned. Step 21 is never reached, although PU1 serves it.
  KovJob* job = NewJob(11, {kUnserved, kTaskA}, 3);
  EXPECT_EQ(mExec->Enter(job), 0x55);
  EXPECT_EQ(mLog.Count("Kernel", "Error", "KovJobExec::ReEnter: Job:11 got no PU: HR = 0 to execute step:23."), 1u);
  auto errors = job->GetErrors();
  // A lower bound, because the failed lookup of step 10 can add an entry of its own after the
  // first.
  ASSERT_GE(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, E_KOV_NO_PU_FOR_STEP);
  using Insert = std::variant<int32_t, std::u16string>;
  // The inserts are the step, the job id and the project id, in that order.
  EXPECT_EQ(errors[0].inserts, (std::vector<Insert>{23, 11, 3}));
  // The error step (10) has no PU either: the local task handled it here.
  EXPECT_EQ(mLog.Count("Kernel", "Error", "KovJobExec::ReEnter: Job:11 got no PU: HR = 0 to execute step:10."), 1u);
  EXPECT_EQ(mLocal->runs.load(), 1);
  EXPECT_TRUE(mPU1->Entered().empty());
}

TEST_F(KovJobExecTest, ErrorStepsTenAndElevenWithoutAPURunTheLocalTaskInTheCallingThread) {
  const std::thread::id caller = std::this_thread::get_id();
  int id = 60;
  for (int step : {10, 11}) {
    SCOPED_TRACE(step);
    std::thread::id ranOn;
    KovJob* seen = nullptr;
    mLocal->run = [&](KovTestJobTask& t) {
      ranOn = std::this_thread::get_id();
      seen = t.GetJob();
      // Gives 0x6A for step 10 and 0x6B for step 11, so a result of the first pass cannot satisfy
      // the second.
      return static_cast<HRESULT>(0x60 + step);
    };
    // The counter runs on across both passes, so each pass compares with its own starting value.
    const int runsBefore = mLocal->runs.load();
    mLog.Sink().Clear();
    KovJob* job = NewJob(++id, {step}, 5);
    EXPECT_EQ(mExec->Enter(job), 0x60 + step);
    EXPECT_EQ(mLocal->runs.load(), runsBefore + 1);
    EXPECT_EQ(ranOn, caller);
    EXPECT_EQ(seen, job);
    EXPECT_EQ(mLocal->live.load(), 1);  // the copy was deleted after its run
    EXPECT_TRUE(job->IsRunning());      // the flag is left as Enter set it
    EXPECT_EQ(mLog.Count("Kernel", "Error",
                         "KovJobExec::ReEnter: Job:" + std::to_string(id) +
                             " got no PU: HR = 0 to execute step:" + std::to_string(step) + "."),
              1u);
    auto errors = job->GetErrors();
    // For step 11 the plan's error step is still 10. A single error and a single run show that the
    // job does not travel on from 11 to 10.
    ASSERT_EQ(errors.size(), 1u);  // recorded once; the job is not re-entered
    EXPECT_EQ(errors[0].code, E_KOV_NO_PU_FOR_STEP);
    using Insert = std::variant<int32_t, std::u16string>;
    EXPECT_EQ(errors[0].inserts, (std::vector<Insert>{step, id, 5}));
    EXPECT_TRUE(mPU1->Entered().empty());
    EXPECT_TRUE(mPU2->Entered().empty());
  }
}

TEST_F(KovJobExecTest, AnErrorStepWhoseLookupFailsAfterChoosingAPUGoesToThatPUOnly) {
  // Two PUs serve step 10; the second one's load cannot be read, so the
  // lookup fails after it has chosen the first.
  Register({{u"Err", kErrorTask}});
  // These PUs are created on the finished manager, whereas PU1 and PU2 came from its definition.
  for (const char16_t* name : {u"E1", u"E2"}) {
    auto unit = KovMemProcessingUnit::Create(name, {u"Err"});
    ASSERT_EQ(mManager->CreatePU(name, unit.Get()), S_OK);
  }
  KovScriptedPU* e1 = PU(u"E1");
  KovScriptedPU* e2 = PU(u"E2");
  e1->mLoad = 1;
  e2->mLoadResult = E_HANDLE;
  e1->mEnterResult = static_cast<HRESULT>(0x21);
  mLog.Sink().Clear();
  KovJob* job = NewJob(81, {kErrorTask}, 6);
  EXPECT_EQ(mExec->Enter(job), 0x21);  // the chosen PU's answer
  EXPECT_EQ(e1->Entered(), std::vector<KovJob*>{job});
  EXPECT_TRUE(e2->Entered().empty());
  // Handled by one party only: the local task does not run as well.
  EXPECT_EQ(mLocal->runs.load(), 0);
  // 80070006 is E_HANDLE, the code from reading E2's load. The failed lookup is logged and
  // recorded as an error although the job then goes to E1.
  EXPECT_EQ(mLog.Count("Kernel", "Error", "KovJobExec::ReEnter: Job:81 got no PU: HR = 80070006 to execute step:10."),
            1u);
  auto errors = job->GetErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, E_KOV_NO_PU_FOR_STEP);
}

TEST_F(KovJobExecTest, AnErrorStepWithoutPUOrLocalTaskReturnsTheLookupResult) {
  mExec->Destroy();  // drops the local task
  KovJob* job = NewJob(12, {kErrorTask});
  // The lookup itself succeeded and merely found no PU, so its S_OK is what Enter returns, and the
  // running flag stays as Enter set it.
  EXPECT_EQ(mExec->Enter(job), S_OK);
  EXPECT_TRUE(job->IsRunning());
}

TEST_F(KovJobExecTest, AnErrorStepThatIsServedGoesToItsPU) {
  // The error step is 21 here instead of the default 10. After step 23 finds no PU, the job is
  // routed to PU1 like one on an ordinary step.
  KovJob* job = NewJob(13, {kUnserved}, 0, kTaskA);
  EXPECT_EQ(mExec->Enter(job), S_OK);
  EXPECT_EQ(mPU1->Entered(), std::vector<KovJob*>{job});
}

TEST_F(KovJobExecTest, AnUnservedErrorStepStopsTheJobInsteadOfReEnteringForEver) {
  KovJob* job = NewJob(14, {kUnserved}, 0, /*errorStep=*/kUnserved);
  // Step 23 fails, the job moves to its error step, which is 23 again, and that fails too. The
  // second failure ends the routing with a code of its own, and the flag is cleared.
  EXPECT_EQ(mExec->Enter(job), E_KOV_NO_PU_FOR_STEP);
  EXPECT_FALSE(job->IsRunning());
  EXPECT_EQ(mLog.Count("Kernel", "Error", "KovJobExec::ReEnter: Job:14 has no PU for its error step:23; routing stopped."),
            1u);
  // One line for the ordinary step and one for the error step; a third would mean that the job was
  // still going round.
  EXPECT_EQ(mLog.CountContaining("Kernel", "Error", "KovJobExec::ReEnter: Job:14 got no PU"), 2u);
  EXPECT_EQ(mLocal->runs.load(), 0);
}

TEST_F(KovJobExecTest, ResumingAProjectReEntersItsParkedJobsInOrder) {
  std::atomic<bool> hold{true};
  HoldWhile(hold);
  KovJob* a = NewJob(31, {kTaskA}, 7);
  KovJob* b = NewJob(32, {kTaskA}, 8);
  KovJob* c = NewJob(33, {kTaskA}, 7);
  for (KovJob* job : {a, b, c}) ASSERT_EQ(mExec->Enter(job), S_KOV_JOB_PARKED);
  // Read while the job is parked, so it includes the executor's reference.
  const uint32_t refs = a->GetRefCount();
  hold = false;
  mLog.Sink().Clear();
  EXPECT_EQ(mExec->ResumeProject(7), S_OK);
  EXPECT_EQ(mPU1->Entered(), (std::vector<KovJob*>{a, c}));
  // Job 32 belongs to project 8 and keeps its place, although it was parked between the two that
  // were resumed.
  EXPECT_EQ(mExec->GetParkedJobIds(), std::vector<int>{32});
  EXPECT_EQ(a->GetRefCount(), refs - 1);  // the parking reference went
  EXPECT_EQ(mResume->runs.load(), 2);     // status 9: the resume task ran
  EXPECT_EQ(mLog.Count("Kernel", "Job Trace", "KovJobExec::ResumeProject: Resuming project:7."), 1u);
}

TEST_F(KovJobExecTest, ResumingAProjectWithoutParkedJobsOnlyLogs) {
  EXPECT_EQ(mExec->ResumeProject(42), S_OK);
  auto records = mLog.Sink().Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "KovJobExec::ResumeProject: Resuming project:42.");
  EXPECT_EQ(mResume->runs.load(), 0);
}

TEST_F(KovJobExecTest, TheResumeTaskRunsForEveryStatusButFourFiveAndSix) {
  std::atomic<bool> hold{true};
  HoldWhile(hold);
  // Parking itself gives status 9. The loop overwrites it before the resume, and resumeRuns is the
  // number of resume-task runs expected for that one job.
  struct Case {
    int status;
    int resumeRuns;
  } cases[] = {{4, 0}, {5, 0}, {6, 0}, {9, 1}, {0, 1}, {7, 1}};
  int id = 40;
  for (const Case& c : cases) {
    KovJob* job = NewJob(++id, {kTaskA}, 7);
    ASSERT_EQ(mExec->Enter(job), S_KOV_JOB_PARKED);
    ASSERT_EQ(job->SetStatus(c.status, nullptr), S_OK);
    hold = false;
    const int before = mResume->runs.load();
    KovJob* seen = nullptr;
    // Installed anew in each pass, because the lambda refers to that pass's own seen.
    mResume->run = [&seen](KovTestJobTask& t) {
      seen = t.GetJob();
      return S_OK;
    };
    EXPECT_EQ(mExec->ResumeProject(7), S_OK);
    EXPECT_EQ(mResume->runs.load() - before, c.resumeRuns) << "status " << c.status;
    if (c.resumeRuns) {
      EXPECT_EQ(seen, job);
    }
    // Re-entered whatever the status.
    EXPECT_EQ(mPU1->Entered().back(), job) << "status " << c.status;
    // Without this the next pass's Enter would route its job instead of parking it.
    hold = true;
  }
}

TEST_F(KovJobExecTest, AResumedJobHeldAgainIsParkedAtTheEnd) {
  std::atomic<bool> hold{true};
  HoldWhile(hold);
  KovJob* a = NewJob(51, {kTaskA}, 7);
  KovJob* b = NewJob(52, {kTaskA}, 8);
  ASSERT_EQ(mExec->Enter(a), S_KOV_JOB_PARKED);
  ASSERT_EQ(mExec->Enter(b), S_KOV_JOB_PARKED);
  const uint32_t refs = a->GetRefCount();
  // The hold stays on, so job 51 is taken out, held again and put behind 52. The call still
  // returns: it does not pick up again a job that was parked anew during its walk.
  EXPECT_EQ(mExec->ResumeProject(7), S_OK);
  EXPECT_EQ(mExec->GetParkedJobIds(), (std::vector<int>{52, 51}));
  EXPECT_EQ(a->GetRefCount(), refs);  // one parking reference, as before
  // Being parked again is a normal result for a resumed job, not a failed resume.
  EXPECT_EQ(mLog.CountContaining("Kernel", "Error", "Failed resume"), 0u);
}

TEST_F(KovJobExecTest, AResumedJobThatIsRefusedIsReportedAndNoLongerParked) {
  std::atomic<bool> hold{true};
  HoldWhile(hold);
  KovJob* refused = NewJob(71, {kTaskA}, 7);
  KovJob* next = NewJob(72, {kTaskB}, 7);
  // Read before parking, so equality at the end means that the executor has kept nothing.
  const uint32_t refs = refused->GetRefCount();
  ASSERT_EQ(mExec->Enter(refused), S_KOV_JOB_PARKED);
  ASSERT_EQ(mExec->Enter(next), S_KOV_JOB_PARKED);
  hold = false;
  mPU1->mEnterResult = E_OUTOFMEMORY;
  mPU2->mLoad = 0;
  mPU1->mLoad = 5;  // B goes to PU2, which accepts it
  mLog.Sink().Clear();
  EXPECT_EQ(mExec->ResumeProject(7), S_OK);  // always success
  // 8007000E is E_OUTOFMEMORY, the answer of PU1. It goes to the log because ResumeProject itself
  // does not return it.
  EXPECT_EQ(mLog.Count("Kernel", "Error", "KovJobExec::ResumeProject: Failed resume Job:71: HR = 8007000E."), 1u);
  EXPECT_EQ(mLog.CountContaining("Kernel", "Error", "Failed resume Job:72"), 0u);
  EXPECT_EQ(refused->GetRefCount(), refs);  // the parking reference went all the same
  EXPECT_FALSE(refused->IsRunning());
  EXPECT_TRUE(mExec->GetParkedJobIds().empty());
  EXPECT_EQ(mPU1->Entered(), std::vector<KovJob*>{refused});
  EXPECT_EQ(mPU2->Entered(), std::vector<KovJob*>{next});  // the walk went on
}

TEST_F(KovJobExecTest, ParkingAndResumingAtOnceLoseNoJobAndNoReference) {
  std::atomic<bool> hold{true};
  HoldWhile(hold);
  constexpr int kJobs = 200;
  std::vector<KovJob*> jobs;
  for (int i = 0; i < kJobs; ++i) jobs.push_back(NewJob(1000 + i, {kTaskA}, 7));
  const uint32_t refs = jobs[0]->GetRefCount();
  std::atomic<bool> entered{false};
  std::thread parker([&] {
    for (KovJob* job : jobs) EXPECT_EQ(mExec->Enter(job), S_KOV_JOB_PARKED);
    // Set after the last Enter, so the resumer goes on for as long as jobs are being parked.
    entered = true;
  });
  std::thread resumer([&] {
    // Each resume re-enters the jobs parked so far; the governors park them again.
    while (!entered.load()) EXPECT_EQ(mExec->ResumeProject(7), S_OK);
  });
  parker.join();
  resumer.join();
  // The hold is still on, so all 200 jobs must be parked again. The size together with one extra
  // reference per job rules out a lost entry as well as a double one.
  EXPECT_EQ(mExec->GetParkedJobIds().size(), static_cast<size_t>(kJobs));
  for (KovJob* job : jobs) EXPECT_EQ(job->GetRefCount(), refs + 1);  // one parking reference each
  EXPECT_TRUE(mPU1->Entered().empty());

  hold = false;
  EXPECT_EQ(mExec->ResumeProject(7), S_OK);
  EXPECT_TRUE(mExec->GetParkedJobIds().empty());
  auto routed = mPU1->Entered();
  // The overlapping resumes leave the parking order open, so both lists are sorted by address
  // before they are compared.
  std::sort(routed.begin(), routed.end());
  auto expected = jobs;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(routed, expected);  // each job once
  for (KovJob* job : jobs) EXPECT_EQ(job->GetRefCount(), refs);
}

}  // namespace
