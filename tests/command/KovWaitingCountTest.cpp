#include "command/KovWaitingCount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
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

// Rounds in which each taker waits for one count and then stops at a
// barrier, while the counts are released one by one: some takers spin, some
// sleep, some have just taken one. The manual clock stands still, so a taker
// returns only when it gets a count: one left asleep beside a count would
// hold its round up. Such a round is noted, and the clock is moved past the
// limit to let the taker go.
TEST(KovWaitingCountTest, CountsReleasedOneByOneReachEveryTakerOfARound) {
  constexpr int kTakers = 6;
  constexpr int kRounds = 300;
  constexpr uint32_t kLimitMs = 1000;
  QDataType::ScopedManualClock lClock;
  KovWaitingCount lCount(1000000);
  std::atomic<int> lMissed{0};
  std::atomic<int> lTaken{0};
  std::barrier lRoundEnd(kTakers + 1);
  std::vector<std::thread> lThreads;
  for (int i = 0; i < kTakers; ++i) {
    lThreads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        if (lCount.Wait(kLimitMs)) {
          lTaken.fetch_add(1);
        } else {
          lMissed.fetch_add(1);
        }
        lRoundEnd.arrive_and_wait();
      }
    });
  }
  int lStuckRounds = 0;
  for (int r = 0; r < kRounds; ++r) {
    for (int n = 0; n < kTakers; ++n) lCount.Release(1);
    const int lTarget = (r + 1) * kTakers;
    // A bounded poll: a sound count gets there at once.
    const auto lGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lTaken.load() < lTarget && std::chrono::steady_clock::now() < lGiveUp) std::this_thread::yield();
    if (lTaken.load() < lTarget) {
      ++lStuckRounds;
      lClock->Advance(kLimitMs + 1);
    }
    lRoundEnd.arrive_and_wait();
  }
  for (auto& t : lThreads) t.join();
  EXPECT_EQ(lStuckRounds, 0);
  EXPECT_EQ(lMissed.load(), 0);
  EXPECT_EQ(lTaken.load(), kTakers * kRounds);
  EXPECT_FALSE(lCount.TryWait());
}

}  // namespace
