#include "jobs/KovHashItemCount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

// Runs `work` on a thread of its own and waits for it: each new thread
// counts on a shard of its own (the shards are handed out in turn), so two
// calls in a row stand for two threads of a server.
void OnNewThread(const std::function<void()>& work) {
  std::thread t(work);
  t.join();
}

// Threads reserving under one limit until they are refused get exactly the
// limit between them: near the limit (100) every place comes from the
// central count; far from it (5000) the threads take spare places in
// batches first and must give them up as the limit comes near.
TEST(KovHashItemCountTest, ConcurrentReservesStopExactlyAtTheLimit) {
  for (int32_t limit : {100, 5000}) {
    SCOPED_TRACE(limit);
    KovHashItemCount count;
    constexpr int kThreads = 8;
    std::atomic<int32_t> granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        while (count.Reserve(limit)) {
          ++granted;
          EXPECT_LE(count.Get(), limit);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(granted.load(), limit);
    EXPECT_EQ(count.Get(), limit);
    EXPECT_FALSE(count.Reserve(limit));
    count.Release();
    EXPECT_TRUE(count.Reserve(limit));  // a place given back is there again
  }
}

// Spare places another thread holds are no reason to refuse: the room below
// a limit is what the elements leave, whatever the shards keep aside.
TEST(KovHashItemCountTest, SparePlacesOfAnotherThreadDoNotHideTheRoomBelowALimit) {
  KovHashItemCount count;
  OnNewThread([&] {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(count.Reserve(-1));
    count.Release(1000);  // the places stay with this thread's shard as spares
  });
  EXPECT_EQ(count.Get(), 0);
  OnNewThread([&] {
    EXPECT_TRUE(count.Reserve(1));
    EXPECT_FALSE(count.Reserve(1));
    EXPECT_TRUE(count.Reserve(2));
    EXPECT_FALSE(count.Reserve(2));
  });
  EXPECT_EQ(count.Get(), 2);
}

// Spare places taken with no limit, or under a higher one, do not let an
// add pass a lower limit given later.
TEST(KovHashItemCountTest, SparePlacesDoNotPassALowerLimit) {
  KovHashItemCount count;
  OnNewThread([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(count.Reserve(-1));  // this shard keeps spares beside them
    EXPECT_FALSE(count.Reserve(100));
    EXPECT_TRUE(count.Reserve(101));
    EXPECT_FALSE(count.Reserve(101));
  });
  EXPECT_EQ(count.Get(), 101);
  OnNewThread([&] {
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(count.Reserve(10000));  // far below the limit: spares again
    EXPECT_FALSE(count.Reserve(3101));
  });
  EXPECT_EQ(count.Get(), 3101);
}

// While adds and removes race under a limit, the count read never shows
// more than the limit (a reader sees the places of one moment of the
// central count, not a sum of shards read at different moments).
TEST(KovHashItemCountTest, TheCountNeverShowsMoreThanTheLimitWhileAddsAndRemovesRace) {
  for (int32_t limit : {40, 3000}) {
    SCOPED_TRACE(limit);
    KovHashItemCount count;
    OnNewThread([&] {
      for (int i = 0; i < limit - 20; ++i) ASSERT_TRUE(count.Reserve(limit));
    });
    constexpr int kThreads = 6, kRounds = 20000;
    std::atomic<int> running{kThreads};
    std::atomic<int32_t> most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        int held = 0;
        for (int k = 0; k < kRounds; ++k) {
          if (held < 5 && count.Reserve(limit)) {
            ++held;
          } else if (held > 0) {
            count.Release();
            --held;
          }
        }
        count.Release(held);
        --running;
      });
    }
    while (running.load() > 0) {
      const int32_t seen = count.Get();
      if (seen > most.load()) most = seen;
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(most.load(), limit);
    EXPECT_EQ(count.Get(), limit - 20);
  }
}

// The count is the places taken by all threads less those given back by
// all threads, whichever thread took or gave back each.
TEST(KovHashItemCountTest, CountIsTheNetOverAllThreads) {
  KovHashItemCount count;
  OnNewThread([&] {
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(count.Reserve(-1));
  });
  OnNewThread([&] { count.Release(4); });
  EXPECT_EQ(count.Get(), 6);
  OnNewThread([&] {
    count.Release(6);
    EXPECT_TRUE(count.Reserve(1));  // all places given back: room for one
    EXPECT_FALSE(count.Reserve(1));
  });
  EXPECT_EQ(count.Get(), 1);
  count.Release(0);  // nothing
  EXPECT_EQ(count.Get(), 1);
}

}  // namespace
