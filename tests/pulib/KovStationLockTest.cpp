#include "QPU/KovStationLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "QSynch/Thread.h"
#include "support/KernelThreadView.h"
#include "support/KovSleepingWaiters.h"

namespace {

// Many threads add to plain counters under the lock; a lost update, or two
// holders at once, shows as a wrong total or as an overlap seen by a holder.
TEST(KovStationLockTest, ExcludesOtherHoldersUnderContention) {
  KovStationLock lock;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  int64_t total = 0;      // guarded by lock
  int holders = 0;        // guarded by lock: must be 1 while held
  std::atomic<int> overlaps{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard hold(lock);
        if (++holders != 1) overlaps.fetch_add(1);
        total += 2;
        --holders;
      }
    });
  }
  go.store(true, std::memory_order_release);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(total, int64_t{2} * kThreads * kRounds);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(KovStationLockTest, TryLockFailsWhileHeldAndSucceedsOnceFree) {
  KovStationLock lock;
  ASSERT_TRUE(lock.try_lock());
  bool other = true;
  std::thread([&] { other = lock.try_lock(); }).join();
  EXPECT_FALSE(other);
  lock.unlock();
  std::thread([&] {
    other = lock.try_lock();
    if (other) lock.unlock();
  }).join();
  EXPECT_TRUE(other);
}

// A holder that keeps the lock while another thread has gone to sleep on it
// must wake that thread when it lets go.
TEST(KovStationLockTest, SleepingWaiterIsWokenByUnlock) {
  KovStationLock lock;
  std::atomic<bool> waiting{false};
  std::atomic<bool> acquired{false};
  std::atomic<uint64_t> tid{0};
  lock.lock();
  std::thread waiter([&] {
    tid.store(QSynch::CurrentThreadId());
    waiting.store(true);
    lock.lock();
    acquired.store(true);
    lock.unlock();
  });
  while (!waiting.load()) std::this_thread::yield();
  // Asleep, past its spinning: the unlock below must wake it.
  EXPECT_TRUE(KovTest::KernelThreadView(tid.load()).WaitUntilSleepsOnAWord());
  EXPECT_FALSE(acquired.load());
  lock.unlock();
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

// Several waiters asleep on the held lock are woken one after another: each
// that got in from its sleep keeps the lock marked as slept on, so its own
// unlock wakes the next. A waiter left asleep never gets in.
TEST(KovStationLockTest, WaitersAsleepBehindAHolderAreWokenOneByOne) {
  KovStationLock lock;
  lock.lock();
  KovTest::KovSleepingWaiters waiters(3, [&] { KovStationHold hold(lock); });
  EXPECT_TRUE(waiters.WaitUntilAllAsleep());
  EXPECT_EQ(waiters.GotThrough(), 0);
  lock.unlock();
  EXPECT_TRUE(waiters.WaitUntilAllGotThrough());
  EXPECT_TRUE(lock.try_lock());  // left free
  lock.unlock();
}

}  // namespace
