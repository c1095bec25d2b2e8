#include "command/KovWaitingCount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "QDataType/Clock.h"
#include "QSynch/Event.h"

namespace {

TEST(KovWaitingCountTest, CountsAreTakenOneByOne) {
  KovWaitingCount lCount(100);
  EXPECT_FALSE(lCount.TryWait());
  lCount.Release(2);
  EXPECT_TRUE(lCount.TryWait());
  EXPECT_TRUE(lCount.Wait(0));
  EXPECT_FALSE(lCount.TryWait());
  EXPECT_FALSE(lCount.Wait(0));
  lCount.Release(0);  // nothing
  EXPECT_FALSE(lCount.TryWait());
}

TEST(KovWaitingCountTest, TimedOutWaiterLeavesNoClaimBehind) {
  QDataType::ScopedManualClock lClock;
  KovWaitingCount lCount(100);
  auto lResult = std::async(std::launch::async, [&] { return lCount.Wait(1000); });
  while (lResult.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) lClock->Advance(100);
  EXPECT_FALSE(lResult.get());
  // The count released now is there for the next taker, not owed to the
  // waiter that gave up.
  lCount.Release(1);
  EXPECT_TRUE(lCount.TryWait());
  EXPECT_FALSE(lCount.TryWait());
}

TEST(KovWaitingCountTest, EveryReleasedCountWakesExactlyOneSleeper) {
  constexpr int kWaiters = 8;
  KovWaitingCount lCount(100);
  std::atomic<int> lWoken{0};
  std::vector<std::thread> lThreads;
  for (int i = 0; i < kWaiters; ++i) {
    lThreads.emplace_back([&] {
      if (lCount.Wait(QSynch::kInfinite)) lWoken.fetch_add(1);
    });
  }
  lCount.Release(kWaiters / 2);
  lCount.Release(kWaiters / 2);
  for (auto& t : lThreads) t.join();
  EXPECT_EQ(lWoken.load(), kWaiters);
  EXPECT_FALSE(lCount.TryWait());
}

}  // namespace
