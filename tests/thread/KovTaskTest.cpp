/*
 * Checks the state a task carries by itself, without a pool or manager: the cancel flag, the sleep
 * that the flag interrupts, and the pointer to the running thread. Sleeps are made on helper
 * threads while the test cancels the task or moves a manual clock.
 */
#include "QThread/KovTask.h"

#include <gtest/gtest.h>

#include <thread>

#include "QDataType/Clock.h"
#include "ThreadTestTasks.h"

namespace {

using KovThreadTest::FuncTask;

// The body is never run here; the tests use only what the task inherits.
FuncTask MakeIdleTask() {
  return FuncTask([](FuncTask&) { return S_OK; });
}

TEST(KovTaskTest, CancelWakesSleepThatTheClockWouldNotEnd) {
  QDataType::ScopedManualClock clock;  // never moved: only the cancel can end the sleep
  FuncTask task = MakeIdleTask();
  QSynch::Event entered(false);
  std::thread sleeper([&] {
    entered.Set();
    task.Sleep(60'000);
  });
  entered.Wait();
  task.Cancel();
  sleeper.join();
  EXPECT_TRUE(task.IsCanceled());
}

TEST(KovTaskTest, UnlimitedSleepEndsOnCancel) {
  FuncTask task = MakeIdleTask();
  std::thread sleeper([&] { task.Sleep(0xFFFFFFFFu); });
  // May come before the sleep has begun or during it. Both orders must end the sleep, so no event
  // is needed to line the threads up.
  task.Cancel();
  sleeper.join();
  EXPECT_TRUE(task.IsCanceled());
}

TEST(KovTaskTest, SleepOnManualClockEndsOnlyWhenTheClockHasMovedItsLength) {
  QDataType::ScopedManualClock clock;
  FuncTask task = MakeIdleTask();
  std::atomic<int64_t> slept{-1};
  std::thread sleeper([&] {
    const int64_t start = QDataType::GetClock().NowMs();
    task.Sleep(500);
    slept = QDataType::GetClock().NowMs() - start;
  });
  // The sleeper may read its start time after some steps have been made, so the clock moves on by
  // 100 until it reports, rather than by 500 once. The -1 marks that it has not reported yet.
  ASSERT_TRUE(KovThreadTest::Eventually([&] {
    if (slept.load() >= 0) return true;
    clock->Advance(100);
    return false;
  }));
  sleeper.join();
  EXPECT_GE(slept.load(), 500);
  EXPECT_FALSE(task.IsCanceled());
}

TEST(KovTaskTest, SleepOfACancelledTaskReturnsAtOnce) {
  QDataType::ScopedManualClock clock;
  FuncTask task = MakeIdleTask();
  task.Cancel();
  // The manual clock does not move: only the flag can end these sleeps.
  auto done = std::async(std::launch::async, [&] {
    task.Sleep(60'000);
    task.Sleep(0xFFFFFFFFu);
  });
  // This limit is in real time, since the manual clock would never run out.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(KovTaskTest, ResultCodesOfTheQueries) {
  FuncTask task = MakeIdleTask();
  EXPECT_EQ(task.GetThread(nullptr), E_POINTER);
  EXPECT_EQ(task.IsCanceled(nullptr), E_POINTER);

  // Any non-null value will do; it is never dereferenced.
  KovThread* thread = reinterpret_cast<KovThread*>(&task);  // must be overwritten
  EXPECT_EQ(task.GetThread(&thread), E_FAIL);
  EXPECT_EQ(thread, nullptr);

  bool canceled = true;
  ASSERT_EQ(task.IsCanceled(&canceled), S_OK);
  EXPECT_FALSE(canceled);
  task.Cancel();
  ASSERT_EQ(task.IsCanceled(&canceled), S_OK);
  EXPECT_TRUE(canceled);
}

HRESULT DenyCancelCheck(KovTask&) { return E_HANDLE; }

TEST(KovTaskTest, CancelCheckFaultAnswersWithoutWritingTheFlag) {
  FuncTask task = MakeIdleTask();
  task.Cancel();
  // The hook is static and so shared by all tasks; it must be removed again below. The form of
  // IsCanceled without an argument does not go through it.
  KovTask::SetCancelCheckFault(&DenyCancelCheck);
  bool canceled = false;
  EXPECT_EQ(task.IsCanceled(&canceled), E_HANDLE);
  EXPECT_FALSE(canceled);
  EXPECT_TRUE(task.IsCanceled());  // the flag itself is untouched
  KovTask::SetCancelCheckFault(nullptr);
  EXPECT_EQ(task.IsCanceled(&canceled), S_OK);
  EXPECT_TRUE(canceled);
}

TEST(KovTaskTest, CopyStartsUncancelledAndDetached) {
  FuncTask task = MakeIdleTask();
  task.Cancel();
  task.SetThread(reinterpret_cast<KovThread*>(&task));
  FuncTask copy(task);
  EXPECT_FALSE(copy.IsCanceled());
  KovThread* thread = nullptr;
  EXPECT_EQ(copy.GetThread(&thread), E_FAIL);

  FuncTask assigned = MakeIdleTask();
  // The cast assigns the base part alone, which is where the flag and the thread pointer are kept.
  static_cast<KovTask&>(assigned) = task;  // assignment keeps the target's own state
  EXPECT_FALSE(assigned.IsCanceled());
  // Takes the made-up pointer out again before the task is destroyed.
  task.SetThread(nullptr);
}

}  // namespace
