#include "QPU/KovIdleWorkers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "QSynch/Thread.h"
#include "support/KernelThreadView.h"
#include "support/KovEventually.h"
#include "support/KovSleepingWaiters.h"

namespace {

// One wake-up per job for as long as workers sleep, and all of them for a
// change of what they wait for.
TEST(KovIdleWorkersTest, OneSleeperWakesPerJobAndWakeAllWakesTheRest) {
  KovIdleWorkers idle;
  KovTest::KovSleepingWaiters sleepers(3, [&] { idle.Sleep(idle.PrepareSleep()); });
  ASSERT_TRUE(sleepers.WaitUntilAllAsleep());
  EXPECT_TRUE(idle.HasSleepers());
  idle.WakeOneFor(1);
  ASSERT_TRUE(KovTest::Eventually([&] { return sleepers.GotThrough() == 1; }));
  ASSERT_TRUE(KovTest::Eventually([&] { return idle.SleepersForTest() == 2; }));
  idle.WakeOneFor(1);  // the first one's wake-up was taken up: the next job wakes another
  ASSERT_TRUE(KovTest::Eventually([&] { return sleepers.GotThrough() == 2; }));
  idle.WakeAll();
  EXPECT_TRUE(sleepers.WaitUntilAllGotThrough());
  EXPECT_FALSE(idle.HasSleepers());
}

// A wake-up sent while the only sleeper counted was about to look at its
// queue once more, which then found work and did not sleep: the wake-up
// reached nobody. A worker that goes to sleep after it must still be woken
// by the next job; a count of wake-ups still on their way left behind by
// the first sleeper kept it asleep for ever.
TEST(KovIdleWorkersTest, WakeUpForASleeperThatFoundWorkDoesNotKeepTheNextSleeperAsleep) {
  KovIdleWorkers idle;
  (void)idle.PrepareSleep();  // this thread: about to sleep, but not asleep yet
  idle.WakeOneFor(1);         // a job came: the wake-up is for this thread
  std::atomic<uint64_t> tid{0};
  std::atomic<bool> woken{false};
  std::thread next([&] {
    tid.store(QSynch::CurrentThreadId());
    idle.Sleep(idle.PrepareSleep());
    woken.store(true);
  });
  ASSERT_TRUE(KovTest::Eventually([&] { return tid.load() != 0; }));
  ASSERT_TRUE(KovTest::KernelThreadView(tid.load()).WaitUntilSleepsOnAWord());
  idle.CancelSleep();  // this thread's last look found the job
  idle.WakeOneFor(1);  // the next job
  const bool gotThrough = KovTest::Eventually([&] { return woken.load(); }, std::chrono::seconds(5));
  if (!gotThrough) idle.WakeAll();  // lets the thread end either way
  next.join();
  EXPECT_TRUE(gotThrough) << "the sleeper was not woken by the next job";
  EXPECT_FALSE(idle.HasSleepers());
}

}  // namespace
