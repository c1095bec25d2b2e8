/*
 * Drives a job through its public calls: the current step is read, completed, and the job moves
 * along its plan until the step id reads 0. A recorded error diverts it to the plan's error step,
 * after which it ends. Other tests cover reference counts, the running flag, the descriptive
 * getters, and faults armed on purpose. A created job starts with one reference that belongs to
 * the test, given back through JobRef or by an explicit Release. Several tests compare exact
 * reference counts, so a helper that took or dropped a reference would change their numbers.
 */
#include "QJob/KovJob.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include "QCom/Com.h"
#include "QDataType/Clock.h"
#include "QJob/KovJobBrowsingInfo.h"

namespace {

// A process context that counts its references.
class CountedContext : public KovComObject<ICZunProcessContext> {
 public:
  // SysAllocString makes a new string on each call, which by COM custom the caller frees.
  HRESULT get_Name(BSTR* pName) override {
    *pName = SysAllocString(u"ctx");
    return S_OK;
  }
};

// Holds the creator's reference of a job for a test.
struct JobRef {
  // Takes over the reference without an AddRef, so the destructor's Release matches
  // KovJob::Create. A copied JobRef would release the same reference twice; pass `p` on instead.
  explicit JobRef(KovJob* job) : p(job) {}
  ~JobRef() { if (p) p->Release(); }
  KovJob* operator->() const { return p; }
  KovJob* p;
};

// Reads the step without completing it, so repeated calls give the same id. The start value -1
// keeps a call that wrote nothing from looking like 0, the end of the job.
int32_t Step(KovJob* job) {
  int32_t step = -1;
  EXPECT_EQ(job->GetCurrentStepIdToRun(&step, nullptr), S_OK);
  return step;
}

// The default error step 10 occurs in no plan below, so reading 10 shows that the job was
// diverted.
KovJobPlan PlanOf(std::vector<int32_t> steps, int32_t errorStep = 10) {
  KovJobPlan plan;
  plan.steps = std::move(steps);
  plan.errorStep = errorStep;
  return plan;
}

// The plan holds step 3 twice, so the job has to keep a position and not just an id. Completing a
// step past the end answers S_FALSE and adds nothing to the steps run.
TEST(KovJobTest, FollowsItsPlanAndReportsZeroAtTheEnd) {
  JobRef job(KovJob::Create(5, PlanOf({3, 4, 3})));
  std::vector<int32_t> seen;
  for (int i = 0; i < 3; ++i) {
    seen.push_back(Step(job.p));
    EXPECT_EQ(job->CompleteStep(S_OK), S_OK);
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{3, 4, 3}));
  EXPECT_EQ(Step(job.p), 0);
  EXPECT_EQ(job->CompleteStep(S_OK), S_FALSE);
  EXPECT_EQ(job->GetStepsRun(), (std::vector<int32_t>{3, 4, 3}));
  EXPECT_TRUE(job->GetErrors().empty());
}

TEST(KovJobTest, EmptyPlanReportsZero) {
  JobRef job(KovJob::Create(1, PlanOf({})));
  EXPECT_EQ(Step(job.p), 0);
  int32_t* none = nullptr;
  // The null output is refused even though the empty plan has no step to report.
  EXPECT_EQ(job->GetCurrentStepIdToRun(none, nullptr), E_POINTER);
}

TEST(KovJobTest, RecordedErrorLeadsToErrorStepOnceThenZero) {
  JobRef job(KovJob::Create(9, PlanOf({3, 4, 5}, 11)));
  // Step 4 would be next, but the error recorded below puts 11 in its place. The builder records
  // when it is destroyed, so its block has to close before the step is read again.
  ASSERT_EQ(job->CompleteStep(S_OK), S_OK);  // step 3
  { auto builder = job->GetJobErrorBuilder(E_FAIL); *builder << 42 << std::u16string(u"why"); }
  EXPECT_EQ(Step(job.p), 11);
  // A second error before the error step ran adds no second error step.
  job->GetJobErrorBuilder(E_INVALIDARG).reset();
  EXPECT_EQ(Step(job.p), 11);
  ASSERT_EQ(job->CompleteStep(S_OK), S_OK);  // the error step
  EXPECT_EQ(Step(job.p), 0);
  // Errors after the error step are recorded but move nothing.
  job->GetJobErrorBuilder(E_FAIL).reset();
  EXPECT_EQ(Step(job.p), 0);
  auto errors = job->GetErrors();
  // All three errors are kept in the order they were recorded, including the one made after the
  // job had reached 0. Steps 4 and 5 never ran, so the steps run are 3 and 11.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].code, E_FAIL);
  ASSERT_EQ(errors[0].inserts.size(), 2u);
  EXPECT_EQ(std::get<int32_t>(errors[0].inserts[0]), 42);
  EXPECT_EQ(std::get<std::u16string>(errors[0].inserts[1]), u"why");
  EXPECT_EQ(job->GetStepsRun(), (std::vector<int32_t>{3, 11}));
}

TEST(KovJobTest, FailedStepResultRecordsTheErrorAndSendsTheJobToItsErrorStep) {
  JobRef job(KovJob::Create(9, PlanOf({3, 4})));
  // This form names the step that ran and its result. The failed result alone makes the error
  // record, with no builder involved, and step 4 is skipped. The call itself still answers S_OK
  // because the completion was accepted.
  EXPECT_EQ(job->CompleteStep(3, E_OUTOFMEMORY), S_OK);
  EXPECT_EQ(Step(job.p), 10);
  ASSERT_EQ(job->GetErrors().size(), 1u);
  EXPECT_EQ(job->GetErrors()[0].code, E_OUTOFMEMORY);
  // The error step failing as well still ends the job.
  EXPECT_EQ(job->CompleteStep(10, E_FAIL), S_OK);
  EXPECT_EQ(Step(job.p), 0);
}

TEST(KovJobTest, StepCompletedByIdKeepsErrorRecordedWhileItRan) {
  // The worker read step 3; while it ran an error was recorded (say, a
  // time-out). Completing step 3 must not count as the error step.
  JobRef job(KovJob::Create(9, PlanOf({3, 4})));
  ASSERT_EQ(Step(job.p), 3);
  job->GetJobErrorBuilder(E_FAIL).reset();
  // Accepted although the error step is already due, because 3 is the step that was under way. The
  // error step still has to be completed under its own id, 10.
  EXPECT_EQ(job->CompleteStep(3, S_OK), S_OK);
  EXPECT_EQ(Step(job.p), 10);
  EXPECT_EQ(job->CompleteStep(10, S_OK), S_OK);
  EXPECT_EQ(Step(job.p), 0);
}

TEST(KovJobTest, StepCompletedByIdThatIsNotCurrentMovesNothing) {
  JobRef job(KovJob::Create(9, PlanOf({3, 4})));
  // Step 4 is in the plan but 3 is current. S_FALSE is a success code, so a caller that checks
  // only for failure would not notice that the job stayed where it was.
  EXPECT_EQ(job->CompleteStep(4, S_OK), S_FALSE);
  EXPECT_EQ(Step(job.p), 3);
  EXPECT_TRUE(job->GetStepsRun().empty());
}

TEST(KovJobTest, ErrorStepThatNeverRunsIsGivenUpSoReroutingEnds) {
  // A caller that records an error every time it cannot route the error step
  // and asks again must reach step 0.
  JobRef job(KovJob::Create(9, PlanOf({3}, 77)));
  job->GetJobErrorBuilder(E_FAIL).reset();
  int rounds = 0;
  // The bound of 100 ends the loop if the job never gives its error step up, so the test fails
  // instead of hanging.
  while (Step(job.p) != 0 && rounds < 100) {
    ASSERT_EQ(Step(job.p), 77);
    job->GetJobErrorBuilder(E_FAIL).reset();
    ++rounds;
  }
  // The error recorded before the loop made step 77 due and is not counted in `rounds`. Only
  // errors recorded while the step is due use up the limit.
  EXPECT_EQ(rounds, KovJob::kMaxErrorsWhileErrorStepDue);
  EXPECT_EQ(Step(job.p), 0);
}

TEST(KovJobTest, BuilderHoldsAReferenceUntilItRecords) {
  // A plain pointer is used here because the test checks what each Release returns, down to the
  // last one.
  KovJob* job = KovJob::Create(1, PlanOf({3}));
  auto builder = job->GetJobErrorBuilder(E_FAIL);
  EXPECT_EQ(job->GetRefCount(), 2u);
  auto second = builder;  // shared: the record is made when the last goes
  builder.reset();
  EXPECT_TRUE(job->GetErrors().empty());
  *second << 1;
  job->AddRef();
  // The creator and the builder hold one reference each, and the copy of the builder adds none.
  // AddRef makes three, so Release returns 2.
  EXPECT_EQ(job->Release(), 2u);  // the builder still holds one
  second.reset();
  ASSERT_EQ(job->GetErrors().size(), 1u);
  EXPECT_EQ(job->GetRefCount(), 1u);
  EXPECT_EQ(job->Release(), 0u);
}

TEST(KovJobTest, RunningFlagAndStatusReportPreviousValues) {
  JobRef job(KovJob::Create(1, PlanOf({3})));
  // Starts as the opposite of the expected answer, so the check also proves that the value was
  // written.
  bool previous = true;
  EXPECT_EQ(job->SetRunning(true, &previous), S_OK);
  EXPECT_FALSE(previous);
  EXPECT_EQ(job->SetRunning(true, &previous), S_OK);
  EXPECT_TRUE(previous);
  EXPECT_EQ(job->SetRunning(false, nullptr), S_OK);
  EXPECT_FALSE(job->IsRunning());

  int32_t status = -1;
  EXPECT_EQ(job->GetStatus(&status), S_OK);
  EXPECT_EQ(status, 0);
  int32_t prevStatus = -1;
  EXPECT_EQ(job->SetStatus(9, &prevStatus), S_OK);
  EXPECT_EQ(prevStatus, 0);
  // The previous value is optional for the setters, while GetStatus below refuses a null output.
  EXPECT_EQ(job->SetStatus(4, nullptr), S_OK);
  EXPECT_EQ(job->GetStatus(&status), S_OK);
  EXPECT_EQ(status, 4);
  EXPECT_EQ(job->GetStatus(nullptr), E_POINTER);
}

TEST(KovJobTest, OnlyOneOfManyThreadsSeesTheRunningFlagClear) {
  JobRef job(KovJob::Create(1, PlanOf({3})));
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Reading the old flag and setting the new one has to be a single step; otherwise two
      // threads could both see it clear. Starting at true keeps a call that wrote nothing from
      // counting as a winner.
      bool previous = true;
      ASSERT_EQ(job->SetRunning(true, &previous), S_OK);
      if (!previous) winners.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

// A job type and the result GetTimeOutTime gives for it.
struct TimeOutCase {
  int32_t type;
  HRESULT expected;
};

TEST(KovJobTest, TimeOutTimeIsZeroForTimeLimitedTypesAndOneOtherwise) {
  // Types 1, 5 and 7 answer S_OK and the others S_FALSE, the zero and one of the test's name. The
  // time is written in both cases, so the result tells whether the limit applies, not whether a
  // time was returned.
  const TimeOutCase cases[] = {{1, S_OK}, {5, S_OK}, {7, S_OK}, {0, S_FALSE}, {2, S_FALSE}, {6, S_FALSE}};
  for (const auto& c : cases) {
    KovJobPlan plan = PlanOf({3});
    plan.type = c.type;
    plan.timeOutTime = QDataType::DateTime::FromUnixMs(123456);
    plan.timeoutExtended = c.type == 5;
    JobRef job(KovJob::Create(1, plan));
    QDataType::DateTime time;
    EXPECT_EQ(job->GetTimeOutTime(&time), c.expected) << "type " << c.type;
    EXPECT_EQ(time.GetUnixMs(), 123456) << "type " << c.type;
    bool extended = !plan.timeoutExtended;
    EXPECT_EQ(job->GetTimeoutExtended(&extended), S_OK);
    EXPECT_EQ(extended, plan.timeoutExtended);
  }
  JobRef job(KovJob::Create(1, PlanOf({})));
  EXPECT_EQ(job->GetTimeOutTime(nullptr), E_POINTER);
  EXPECT_EQ(job->GetTimeoutExtended(nullptr), E_POINTER);
}

TEST(KovJobTest, ProcessContextIsHeldWhileTheJobLivesAndHandedOutWithAReference) {
  auto* context = new CountedContext;  // creator's reference
  KovJobPlan plan = PlanOf({3});
  plan.context = context;
  KovJob* job = KovJob::Create(1, plan);
  // One reference is the creator's and one the job's; the plan holds none. Asking for the context
  // adds a third for the caller to release, and the job's end gives its own back, leaving 1.
  EXPECT_EQ(context->RefCount(), 2u);
  ICZunProcessContext* got = nullptr;
  EXPECT_EQ(job->GetProcessContext(&got), S_OK);
  EXPECT_EQ(got, context);
  EXPECT_EQ(context->RefCount(), 3u);
  got->Release();
  EXPECT_EQ(job->Release(), 0u);
  EXPECT_EQ(context->RefCount(), 1u);
  context->Release();

  JobRef bare(KovJob::Create(2, PlanOf({})));
  got = reinterpret_cast<ICZunProcessContext*>(&plan);  // must be overwritten
  EXPECT_EQ(bare->GetProcessContext(&got), S_FALSE);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(bare->GetProcessContext(nullptr), E_POINTER);
}

TEST(KovJobTest, FinishTimeIsUnsetUntilSet) {
  JobRef job(KovJob::Create(1, PlanOf({})));
  QDataType::DateTime t;
  EXPECT_FALSE(job->GetJobFinishTime(&t));
  QDataType::DateTime finish = QDataType::DateTime::FromUnixMs(777);
  // Until this call GetJobFinishTime answers false, which is how a caller tells an unfinished job
  // from a finished one.
  EXPECT_EQ(job->SetJobFinishTime(finish), S_OK);
  EXPECT_TRUE(job->GetJobFinishTime(&t));
  EXPECT_EQ(t.GetUnixMs(), 777);
}

TEST(KovJobTest, BrowsingInfoDescribesTheJobAndTruncatesTheUser) {
  // The clock has to be in place before the job is created, since the creation time of 5000 is
  // taken from it.
  QDataType::ScopedManualClock clock(5000);
  KovJobPlan plan = PlanOf({3, 4});
  plan.type = 5;
  plan.projectId = 12;
  plan.user = std::u16string(100, u'u');
  plan.timeOutTime = QDataType::DateTime::FromUnixMs(9000);
  JobRef job(KovJob::Create(31, plan));
  ASSERT_EQ(job->CompleteStep(S_OK), S_OK);
  ASSERT_EQ(job->SetStatus(6, nullptr), S_OK);
  ASSERT_EQ(job->SetRunning(true, nullptr), S_OK);
  KovJobBrowsingInfo info;
  ASSERT_EQ(job->GetJobBrowsingInfo(&info), S_OK);
  EXPECT_EQ(info.mJobId.Get(), 31);
  EXPECT_EQ(info.mType, 5);
  EXPECT_EQ(info.mStatus, 6);
  EXPECT_EQ(info.mProjectId, 12);
  EXPECT_EQ(info.mCurrentStep, 4);
  EXPECT_EQ(info.mStepsDone, 1);
  EXPECT_EQ(info.mRunning, 1);
  EXPECT_EQ(info.mCreateTimeMs, 5000);
  EXPECT_EQ(info.mTimeOutTimeMs, 9000);
  // The 100 characters are cut to kUserChars - 1, leaving room for the terminator that this
  // conversion to a string relies on.
  EXPECT_EQ(std::u16string(info.mUser), std::u16string(KovJobBrowsingInfo::kUserChars - 1, u'u'));
  EXPECT_EQ(job->GetJobBrowsingInfo(nullptr), E_POINTER);
}

TEST(KovJobTest, UserProjectAndIdAreReadBack) {
  KovJobPlan plan = PlanOf({});
  plan.user = u"alice";
  plan.projectId = 7;
  JobRef job(KovJob::Create(3, plan));
  std::u16string user = u"stale";
  EXPECT_EQ(job->GetUser(user), S_OK);
  EXPECT_EQ(user, u"alice");
  int32_t project = -1;
  EXPECT_EQ(job->GetProjectId(&project), S_OK);
  EXPECT_EQ(project, 7);
  EXPECT_EQ(job->GetProjectId(nullptr), E_POINTER);
  EXPECT_EQ(static_cast<int32_t>(job->GetJobId()), 3);
  job->SetId(44);
  EXPECT_EQ(job->GetId(), 44);
}

TEST(KovJobTest, TypeNames) {
  EXPECT_EQ(std::u16string(KovJob::ConvertIDToName(1)), u"Report");
  EXPECT_EQ(std::u16string(KovJob::ConvertIDToName(5)), u"Document");
  EXPECT_EQ(std::u16string(KovJob::ConvertIDToName(7)), u"Cube");
  // A type without a name of its own gets a text made from its number, sign included.
  EXPECT_EQ(std::u16string(KovJob::ConvertIDToName(-3)), u"Type-3");
  const char16_t* first = KovJob::ConvertIDToName(42);
  EXPECT_EQ(std::u16string(first), u"Type42");
  // Compares addresses, not characters: a second call for 42 must return the same stored text, so
  // callers may keep the pointer.
  EXPECT_EQ(KovJob::ConvertIDToName(42), first);  // the same lasting text
}

TEST(KovJobTest, ConcurrentReferencesBalance) {
  KovJob* job = KovJob::Create(1, PlanOf({3}));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The creator's reference is held until every thread has been joined, so the job cannot be
    // destroyed while they run.
    threads.emplace_back([job] {
      for (int k = 0; k < 1000; ++k) {
        job->AddRef();
        job->GetJobErrorBuilder(E_FAIL).reset();
        job->Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(job->GetRefCount(), 1u);
  // Four threads record 1000 errors each. None may be lost, even though the job stops moving long
  // before the last.
  EXPECT_EQ(job->GetErrors().size(), 4000u);
  EXPECT_EQ(job->Release(), 0u);
}

TEST(KovJobTest, OperationFaultsAnswerWithoutDoingTheWorkForTheArmedCalls) {
  KovJobPlan plan = PlanOf({3});
  plan.projectId = 4;
  plan.user = u"bob";
  JobRef job(KovJob::Create(1, plan));
  // The count of 2 makes the fault wear off by itself, so the third call works again. The faults
  // armed below without a count stay until cleared.
  job->SetOperationFault(KovJob::Operation::kGetProjectId, E_HANDLE, 2);
  int32_t project = -1;
  EXPECT_EQ(job->GetProjectId(&project), E_HANDLE);
  EXPECT_EQ(job->GetProjectId(&project), E_HANDLE);
  EXPECT_EQ(project, -1);  // not written
  EXPECT_EQ(job->GetProjectId(&project), S_OK);
  EXPECT_EQ(project, 4);

  // A success that yields nothing, until cleared.
  job->SetOperationFault(KovJob::Operation::kGetUser, S_OK);
  std::u16string user = u"unset";
  EXPECT_EQ(job->GetUser(user), S_OK);
  EXPECT_EQ(user, u"unset");
  job->ClearOperationFault(KovJob::Operation::kGetUser);
  EXPECT_EQ(job->GetUser(user), S_OK);
  EXPECT_EQ(user, u"bob");

  // A setter that fails changes nothing; other operations are untouched.
  job->SetOperationFault(KovJob::Operation::kSetJobFinishTime, E_FAIL);
  // The fault answers before the time is stored, so the finish time stays unset. A null output is
  // accepted when only asking whether it is set.
  QDataType::DateTime now = QDataType::DateTime::NowUTC();
  EXPECT_EQ(job->SetJobFinishTime(now), E_FAIL);
  EXPECT_FALSE(job->GetJobFinishTime(nullptr));
  EXPECT_EQ(Step(job.p), 3);
  KovJobBrowsingInfo info;
  EXPECT_EQ(job->GetJobBrowsingInfo(&info), S_OK);
  EXPECT_EQ(info.mJobId.Get(), 1);
}

TEST(KovJobTest, WaitingAddRefTakesItsReferenceOnceLetGo) {
  JobRef job(KovJob::Create(1, PlanOf({3})));
  std::atomic<int> hooked{0};
  // The hook and the fault are set before the thread starts, so its AddRef is certain to meet
  // both.
  job->SetReferenceWaitHook([&hooked] { ++hooked; });
  job->SetReferenceFault(KovJob::ReferenceFault::kWaitAddRef);
  std::thread taker([&job] { job->AddRef(); });
  ASSERT_TRUE(job->WaitForReferenceWaits(1));
  EXPECT_EQ(hooked.load(), 1);
  EXPECT_EQ(job->GetRefCount(), 1u);  // still waiting
  // Lifting the fault lets the waiting AddRef go on; joining before that would never return.
  job->SetReferenceFault(KovJob::ReferenceFault::kNone);
  taker.join();
  EXPECT_EQ(job->GetRefCount(), 2u);
  // Gives back the reference the thread took; the creator's goes with JobRef.
  EXPECT_EQ(job->Release(), 1u);
}

TEST(KovJobTest, CreationFailsWhereArmed) {
  const int64_t live = KovJob::GetLiveCount();
  // Counts creations from here: the first succeeds, the second throws and the third succeeds
  // again. The live count is compared with its earlier value because it covers the whole process,
  // and the failed creation must leave it unchanged.
  KovJob::FailCreationAt(2);
  KovJob* first = KovJob::Create(1, PlanOf({3}));
  EXPECT_THROW(KovJob::Create(2, PlanOf({3})), std::bad_alloc);
  KovJob* third = KovJob::Create(3, PlanOf({3}));
  EXPECT_EQ(KovJob::GetLiveCount(), live + 2);
  first->Release();
  third->Release();
  EXPECT_EQ(KovJob::GetLiveCount(), live);
}

}  // namespace
