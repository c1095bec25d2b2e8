/*
 * Checks a task that runs another task once per period until it is cancelled. Time comes from the
 * process clock, so a manual clock decides when a run is due, while the runs themselves happen on
 * a pool or manager thread and are awaited. The tests also cover how a cancel, the running thread
 * and deletion pass from the recurrent task to the one it repeats.
 */
#include "QThread/KovRecurrentTask.h"

#include <gtest/gtest.h>

#include <mutex>

#include "QThread/KovBasicThreadPool.h"
#include "ThreadTestTasks.h"

namespace {

using KovThreadTest::Deletions;
using KovThreadTest::Eventually;
using KovThreadTest::FuncTask;

constexpr uint32_t kForever = 0xFFFFFFFFu;

// Records the process-clock time of each run.
struct RunLog {
  std::mutex m;
  std::vector<int64_t> times;
  size_t Size() {
    std::lock_guard<std::mutex> g(m);
    return times.size();
  }
};

// The task keeps a reference to the log, so the log has to outlive the last run.
FuncTask* Recording(RunLog& log, Deletions* deletions = nullptr) {
  return new FuncTask(
      [&log](FuncTask&) {
        std::lock_guard<std::mutex> g(log.m);
        log.times.push_back(QDataType::GetClock().NowMs());
        return S_OK;
      },
      deletions);
}

TEST(KovRecurrentTaskTest, RunsOncePerPeriodAsTheManualClockAdvances) {
  QDataType::ScopedManualClock clock;
  const int64_t start = clock->NowMs();
  KovThreadMgr mgr;
  RunLog log;
  KovBasicThreadPool pool(u"Recur", mgr, 1, 0, 0, 0, nullptr, true, false);
  auto* recurrent = new KovRecurrentTask(5, Recording(log), 1000);
  ASSERT_TRUE(pool.AddThread(recurrent, true));
  ASSERT_TRUE(Eventually([&] { return log.Size() == 1; }));

  constexpr size_t kRuns = 4;
  for (size_t run = 2; run <= kRuns; ++run) {
    // Split in two so that a run after 999 would record a time other than a multiple of 1000 and
    // fail the checks at the end.
    clock->Advance(999);  // short of the boundary: a run now would be early
    clock->Advance(1);
    ASSERT_TRUE(Eventually([&] { return log.Size() >= run; }));
  }
  ASSERT_TRUE(pool.ReleaseAll());
  // The recurrent task is between runs and the manual clock stands still, so only the cancel can
  // end its sleep.
  ASSERT_TRUE(pool.WaitForReleasedCompletion(kForever));  // ends without the clock moving

  std::lock_guard<std::mutex> g(log.m);
  ASSERT_EQ(log.times.size(), kRuns);
  EXPECT_EQ(log.times[0], start);
  // The first run comes at once, without a leading period; the others follow at 1000, 2000 and
  // 3000 after it.
  for (size_t i = 1; i < kRuns; ++i) EXPECT_EQ(log.times[i] - start, static_cast<int64_t>(i) * 1000) << "run " << i;
}

TEST(KovRecurrentTaskTest, CancelReachesTheRepeatedTaskToo) {
  KovThreadMgr mgr;
  QSynch::Event started(false);
  Deletions deletions;
  FuncTask* inner = KovThreadTest::UntilCancelled(&started, &deletions);
  {
    KovBasicThreadPool pool(u"Recur", mgr, 1, 0, 0, 0, nullptr, true, false);
    // The inner task runs until it is cancelled, so the release can complete only if the recurrent
    // task passes the cancel on.
    ASSERT_TRUE(pool.AddThread(new KovRecurrentTask(5, inner, 60'000), true));
    started.Wait();
    ASSERT_TRUE(pool.ReleaseAll());
    EXPECT_TRUE(pool.WaitForReleasedCompletion(kForever));
  }
  EXPECT_EQ(deletions.count.load(), 1);  // the recurrent task owned it
}

TEST(KovRecurrentTaskTest, TheRepeatedTaskSeesTheThreadThatRunsIt) {
  KovThreadMgr mgr;
  std::atomic<KovThread*> seen{nullptr};
  KovThread* thread = mgr.CheckOut();
  KovRecurrentTask task(1, new FuncTask([&](FuncTask& self) {
                          KovThread* t = nullptr;
                          (void)self.GetThread(&t);
                          seen = t;
                          return S_OK;
                        }),
                        10);
  ASSERT_TRUE(thread->SetTask(&task));
  ASSERT_TRUE(thread->Start());
  ASSERT_TRUE(Eventually([&] { return seen.load() != nullptr; }));
  thread->CancelTask();
  // The task lives on this stack and the thread uses it until it ends, so the wait must come
  // before the return.
  ASSERT_TRUE(thread->WaitForTaskCompletion(kForever));
  EXPECT_EQ(seen.load(), thread);
  mgr.CheckIn(thread);
}

TEST(KovRecurrentTaskTest, CloneAndArguments) {
  Deletions deletions;
  RunLog log;
  KovRecurrentTask task(42, Recording(log, &deletions), 0);
  EXPECT_EQ(task.GetPeriodMs(), 1u);  // a zero period cannot spin
  EXPECT_EQ(task.Clone(nullptr), E_POINTER);

  KovTask* copy = nullptr;
  ASSERT_EQ(task.Clone(&copy), S_OK);
  auto* recurrent = dynamic_cast<KovRecurrentTask*>(copy);
  ASSERT_NE(recurrent, nullptr);
  EXPECT_EQ(recurrent->GetId(), 42);
  EXPECT_EQ(recurrent->GetPeriodMs(), 1u);
  // The clone repeats a copy of its own, so each recurrent task can delete its inner task.
  EXPECT_NE(recurrent->GetTask(), task.GetTask());
  ASSERT_NE(recurrent->GetTask(), nullptr);
  EXPECT_EQ(recurrent->GetRunCount(), 0u);
  delete copy;
  // Counts the clone's inner task alone; the one inside the original is still alive.
  EXPECT_EQ(deletions.count.load(), 1);

  KovRecurrentTask empty(1, nullptr, 5);
  EXPECT_EQ(empty.Run(), E_POINTER);
}

}  // namespace
