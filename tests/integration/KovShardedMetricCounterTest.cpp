#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "metrics/KovMetricCounter.h"
#include "metrics/KovMetricsSnapshot.h"

namespace {

// More adding threads than shards, so that threads share shards and every
// shard is written: an add lost in a shard or a shard left out of the sum
// shows in the total.
TEST(KovShardedMetricCounterTest, AddsFromManyThreadsAreAllInTheSum) {
  KovShardedMetricCounter counter;
  constexpr int kThreads = 40;
  constexpr int kAdds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counter, t] {
      for (int i = 0; i < kAdds; ++i) counter.Add(static_cast<uint64_t>(t % 3 + 1));
    });
  }
  for (auto& thread : threads) thread.join();
  uint64_t want = 0;
  for (int t = 0; t < kThreads; ++t) want += static_cast<uint64_t>(t % 3 + 1) * kAdds;
  EXPECT_EQ(counter.Read(), want);
}

TEST(KovShardedMetricCounterTest, NothingIsCountedWhileCountingIsOff) {
  KovShardedMetricCounter counter;
  KovMetricsSnapshot::SetCounting(false);
  counter.Add(7);
  KovMetricsSnapshot::SetCounting(true);
  EXPECT_EQ(counter.Read(), 0u);
  counter.Add(7);
  EXPECT_EQ(counter.Read(), 7u);
}

}  // namespace
