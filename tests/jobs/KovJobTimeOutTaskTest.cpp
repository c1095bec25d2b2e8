#include "jobs/KovJobTimeOutTask.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "QBase/Message.h"
#include "QDataType/Clock.h"
#include "QPerfMon/PerfMon.h"
#include "frame/KovResultCodes.h"
#include "jobs/JobsTestSupport.h"
#include "jobs/KovJobManager.h"
#include "support/LogCapture.h"

namespace {

using namespace KovJobsTest;
using QDataType::DateTime;
using QDataType::TimeSpan;

// Time-outs run on the manager's timer thread; the process clock is a manual
// one, so a time-out falls due only when the test moves the clock.
class KovJobTimeOutTaskTest : public KovTest::LoggedTest {
 protected:
  explicit KovJobTimeOutTaskTest(DateTime start = DateTime::FromParts(2026, 12, 18, 9, 0, 0))
      : mClock(start.GetUnixMs()) {}
  void SetUp() override { MakeManager(true); }
  void MakeManager(bool withTimeOutTask) {
    mManager = std::make_unique<KovJobManager>(nullptr, 6, 0);
    mManager->Init(nullptr, withTimeOutTask ? new ScriptedCloseTask(mScript) : nullptr);
  }
  void TearDown() override { mManager.reset(); }

  DateTime In(int64_t ms) { return DateTime::NowUTC() + TimeSpan(ms); }
  // Waits (bounded, real time) for a warning line.
  bool WaitForWarning(const std::string& text) {
    return mLog.Sink().WaitFor([&](const QLog::LogRecord& r) { return r.level == "Warning" && r.text == text; });
  }
  // Waits until `runs` close runs have started (a bounded poll in real
  // time: timed waits on events would follow the manual clock).
  bool WaitForRuns(int runs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (mScript->Runs() < runs) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // A bounded poll of a condition, in real time.
  static bool Eventually(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // Lets every running time-out finish (stops the timer's thread).
  void Quiesce() { mManager->Destroy(); }
  static int64_t TimedOutCounter() { return QPerfMon::GetPerformanceMonitor()->GetCounter(9); }

  QDataType::ScopedManualClock mClock;
  std::shared_ptr<CloseScript> mScript = std::make_shared<CloseScript>();
  std::unique_ptr<KovJobManager> mManager;
};

TEST_F(KovJobTimeOutTaskTest, RecordsTheTimeOutTimeOnTheJobAndClosesIt) {
  struct Case {
    DateTime due;
    int hour, minute, second;
    std::u16string milliseconds;
  } cases[] = {
      {DateTime::FromParts(2026, 12, 18, 10, 4, 5, 7), 10, 4, 5, u"7 GMT"},
      {DateTime::FromParts(2026, 12, 18, 23, 59, 59, 999), 23, 59, 59, u"999 GMT"},
      {DateTime::FromParts(2026, 12, 19, 0, 0, 0, 0), 0, 0, 0, u"0 GMT"},
  };
  int32_t id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.due.ToString());
    ++id;
    const int64_t countedBefore = TimedOutCounter();
    mClock->Set(c.due.GetUnixMs() - 1000);
    const int runsBefore = mScript->Runs();
    JobPtr job = MakeTimedJob(id, 1, c.due);
    ASSERT_EQ(mManager->Add(job.get()), S_OK);
    mClock->Set(c.due.GetUnixMs());
    ASSERT_TRUE(WaitForWarning("KovJobTimeOutTask::Run(): Timing out: Closing job " + std::to_string(id) +
                               ". Job will be released."));
    ASSERT_TRUE(WaitForRuns(runsBefore + 1));
    EXPECT_EQ(mScript->jobIds.back(), id);
    EXPECT_EQ(mLog.Count("Kernel", "Warning", "KovJobTimeOutTask::Run: Job " + std::to_string(id) + " has timed out. "),
              1u);

    auto errors = job->GetErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, E_KOV_JOB_TIMED_OUT);
    using Insert = std::variant<int32_t, std::u16string>;
    EXPECT_EQ(errors[0].inserts,
              (std::vector<Insert>{Insert(id), Insert(c.hour), Insert(c.minute), Insert(c.second), Insert(c.milliseconds)}));
    // The counter is reported after the closing line; wait for it boundedly.
    for (int i = 0; i < 10000 && TimedOutCounter() == countedBefore; ++i) std::this_thread::yield();
    EXPECT_EQ(TimedOutCounter(), countedBefore + 1);
    // The job stays registered until the host removes it; its time-out is gone.
    EXPECT_FALSE(mManager->GetTimer().IsScheduled(id));
    EXPECT_TRUE(mManager->Remove(id));
  }
}

TEST_F(KovJobTimeOutTaskTest, ExtendedTimeOutClosesWithoutErrorOrCounter) {
  const int64_t countedBefore = TimedOutCounter();
  JobPtr job = MakeTimedJob(5, 7, In(10), /*extended=*/true);
  ASSERT_EQ(mManager->Add(job.get()), S_OK);
  mClock->Advance(10);
  ASSERT_TRUE(WaitForRuns(1));
  Quiesce();
  EXPECT_EQ(mScript->jobIds, (std::vector<int32_t>{5}));
  EXPECT_TRUE(job->GetErrors().empty());
  EXPECT_EQ(TimedOutCounter(), countedBefore);
}

TEST_F(KovJobTimeOutTaskTest, StuckJobIsRetriedOneMinuteLater) {
  mScript->results = {S_FALSE, S_OK};
  JobPtr job = MakeTimedJob(9, 1, In(0));
  ASSERT_EQ(mManager->Add(job.get()), S_OK);
  ASSERT_TRUE(WaitForWarning(
      "KovJobTimeOutTask::Run(): Timing out: Closing job 9. Job stuck in a task, will timeout later again."));
  ASSERT_TRUE(Eventually([&] { return mManager->GetTimer().IsScheduled(9); }));

  // A marker due just before the minute is up runs first: the retry is not
  // due before 60000 ms.
  JobPtr marker = MakeTimedJob(10, 5, In(59'999));
  ASSERT_EQ(mManager->Add(marker.get()), S_OK);
  mClock->Advance(59'999);
  ASSERT_TRUE(WaitForRuns(2));
  EXPECT_TRUE(mManager->GetTimer().IsScheduled(9));
  mClock->Advance(1);
  ASSERT_TRUE(WaitForWarning("KovJobTimeOutTask::Run(): Timing out: Closing job 9. Job will be released."));
  Quiesce();
  EXPECT_EQ(mScript->jobIds, (std::vector<int32_t>{9, 10, 9}));
  EXPECT_EQ(job->GetErrors().size(), 2u);  // each run records the time-out
}

TEST_F(KovJobTimeOutTaskTest, RemoveDuringTheCloseNeitherWaitsForItNorLetsItRetry) {
  mScript->results = {S_FALSE};
  QSynch::Event closing(false), letGo(false);
  mScript->onRun = [&](int) {
    closing.Set();
    letGo.Wait();
  };
  JobPtr job = MakeTimedJob(21, 1, In(0));
  ASSERT_EQ(mManager->Add(job.get()), S_OK);
  ASSERT_EQ(closing.Wait(10'000), 1);

  // The time-out task is blocked in its close: Add and Remove go on.
  JobPtr other = MakeTimedJob(22, 5, In(100'000));
  EXPECT_EQ(mManager->Add(other.get()), S_OK);
  EXPECT_TRUE(mManager->Remove(22));
  EXPECT_TRUE(mManager->Remove(21));
  letGo.Set();
  ASSERT_TRUE(WaitForWarning(
      "KovJobTimeOutTask::Run(): Timing out: Closing job 21. Job stuck in a task, will timeout later again."));
  Quiesce();
  EXPECT_FALSE(mManager->GetTimer().IsScheduled(21));
  EXPECT_EQ(mScript->Runs(), 1);
  EXPECT_EQ(job->GetRefCount(), 1u);  // the task gave its reference back
}

TEST_F(KovJobTimeOutTaskTest, JobRemovedBeforeItsTimeOutNeverReachesItsTask) {
  JobPtr removed = MakeTimedJob(31, 1, In(100)), marker = MakeTimedJob(32, 1, In(200));
  ASSERT_EQ(mManager->Add(removed.get()), S_OK);
  ASSERT_EQ(mManager->Add(marker.get()), S_OK);
  EXPECT_TRUE(mManager->Remove(31));
  mClock->Advance(200);
  ASSERT_TRUE(WaitForRuns(1));
  Quiesce();
  EXPECT_EQ(mScript->jobIds, (std::vector<int32_t>{32}));
  EXPECT_TRUE(removed->GetErrors().empty());
}

TEST_F(KovJobTimeOutTaskTest, JobGoneWhenItsTimeOutFallsDueIsNotFound) {
  JobPtr job = MakeTimedJob(41, 1, In(100));
  ASSERT_EQ(mManager->Add(job.get()), S_OK);
  ASSERT_TRUE(mManager->Reset());  // the table lets the job go; the time-out stays
  mClock->Advance(100);
  ASSERT_TRUE(WaitForWarning("KovJobTimeOutTask::Run: Job not found"));
  Quiesce();
  EXPECT_EQ(mScript->Runs(), 0);
  EXPECT_TRUE(job->GetErrors().empty());
}

TEST_F(KovJobTimeOutTaskTest, TimeOutAlreadyDueWhenTheJobIsAddedStillClosesIt) {
  for (int32_t id = 51; id <= 60; ++id) {
    JobPtr job = MakeTimedJob(id, 1, In(-60'000));
    ASSERT_EQ(mManager->Add(job.get()), S_OK);
  }
  ASSERT_TRUE(WaitForRuns(10));
  Quiesce();
  EXPECT_EQ(mLog.Count("Kernel", "Warning", "KovJobTimeOutTask::Run: Job not found"), 0u);
}

TEST_F(KovJobTimeOutTaskTest, FailedCloseIsLoggedAndNotRetried) {
  mScript->results = {E_FAIL};
  JobPtr job = MakeTimedJob(61, 1, In(0));
  ASSERT_EQ(mManager->Add(job.get()), S_OK);
  ASSERT_TRUE(WaitForWarning("KovJobTimeOutTask::Run(): Error timing out job 61."));
  Quiesce();
  EXPECT_FALSE(mManager->GetTimer().IsScheduled(61));
  EXPECT_EQ(job->GetErrors().size(), 1u);
}

TEST_F(KovJobTimeOutTaskTest, WithoutATimeOutJobTaskTheTimeOutIsRecordedAndTheCloseFails) {
  MakeManager(false);
  JobPtr job = MakeTimedJob(71, 1, In(0));
  ASSERT_EQ(mManager->Add(job.get()), S_OK);
  ASSERT_TRUE(WaitForWarning("KovJobTimeOutTask::Run(): Error timing out job 71."));
  Quiesce();
  ASSERT_EQ(job->GetErrors().size(), 1u);
  EXPECT_EQ(job->GetErrors()[0].code, E_KOV_JOB_TIMED_OUT);
}

TEST_F(KovJobTimeOutTaskTest, ExceptionsInTheCloseAreReportedAsFailedCloses) {
  std::atomic<int> thrown{0};
  mScript->onRun = [&](int run) {
    ++thrown;
    if (run == 0) throw QBase::Message(u"close failed");
    throw std::runtime_error("close failed");
  };
  JobPtr first = MakeTimedJob(81, 1, In(0)), second = MakeTimedJob(82, 1, In(1));
  ASSERT_EQ(mManager->Add(first.get()), S_OK);
  ASSERT_EQ(mManager->Add(second.get()), S_OK);
  mClock->Advance(1);
  // Both ran: the first exception did not end the timer's thread.
  ASSERT_TRUE(WaitForRuns(2));
  Quiesce();
  EXPECT_EQ(thrown.load(), 2);
  EXPECT_EQ(first->GetRefCount(), 2u);  // the test's and the table's: the task's went back
  EXPECT_EQ(second->GetRefCount(), 2u);
  EXPECT_EQ(mLog.CountContaining("Kernel", "Warning", "Closing job"), 0u);
  // Each exception is reported once, and its close counts as failed.
  EXPECT_EQ(mLog.Count("Kernel", "Warning", "KovJobTimeOutTask::Run(): Error timing out job 81."), 1u);
  EXPECT_EQ(mLog.Count("Kernel", "Warning", "KovJobTimeOutTask::Run(): Error timing out job 82."), 1u);
  EXPECT_EQ(mLog.Sink().CountIf([](const QLog::LogRecord& r) {
              return r.level == "Error" && r.messageId == static_cast<uint32_t>(KOV_EXCEPTION_CAUGHT) &&
                     r.text.find("KovJobTimeOutTask") != std::string::npos &&
                     r.text.find("close failed") != std::string::npos;
            }),
            1u);
  EXPECT_EQ(mLog.Sink().CountIf([](const QLog::LogRecord& r) {
              return r.level == "Fatal" && r.messageId == static_cast<uint32_t>(KOV_UNKNOWN_EXCEPTION_CAUGHT) &&
                     r.text.find("KovJobTimeOutTask") != std::string::npos;
            }),
            1u);
}

// Run directly, on the test thread: a job whose time-out time cannot be read
// is neither closed nor given an error, and the run says why it stopped.
TEST_F(KovJobTimeOutTaskTest, UnreadableTimeOutTimeEndsTheRunWithAWarning) {
  KovJobPlan plan;
  plan.type = 2;
  plan.timeOutTimeResult = E_FAIL;
  JobPtr job = MakeJob(91, plan);
  ASSERT_EQ(mManager->Add(job.get()), S_OK);
  KovJobTask* close = nullptr;
  ASSERT_EQ(ScriptedCloseTask(mScript).CloneJobTask(&close), S_OK);
  KovRefPtr<KovJobTimeOutTask> task(new KovJobTimeOutTask(91, mManager.get(), close, &mManager->GetTimer()));
  task->Run();
  EXPECT_EQ(mLog.Count("Kernel", "Warning", "KovJobTimeOutTask::Run: Job 91 has timed out. "), 1u);
  EXPECT_EQ(mLog.Count("Kernel", "Warning",
                       "KovJobTimeOutTask::Run(): Cannot read the time-out of job 91: HR = 80004005."),
            1u);
  EXPECT_EQ(mLog.CountContaining("Kernel", "Warning", "Closing job 91"), 0u);
  EXPECT_EQ(mLog.CountContaining("Kernel", "Warning", "Error timing out job 91"), 0u);
  EXPECT_EQ(mScript->Runs(), 0);
  EXPECT_TRUE(job->GetErrors().empty());
  EXPECT_EQ(job->GetRefCount(), 2u);

  // A copy is an independent task for the same job with its own close task.
  const int liveBefore = mScript->live.load();
  KovRefPtr<KovTimerTask> copy(task->Clone());
  EXPECT_EQ(static_cast<KovJobTimeOutTask*>(copy.Get())->GetJobId(), 91);
  EXPECT_EQ(mScript->live.load(), liveBefore + 1);
  copy.Reset();
  EXPECT_EQ(mScript->live.load(), liveBefore);
}

}  // namespace
