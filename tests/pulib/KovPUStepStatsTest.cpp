/*
 * Checks how step durations are sorted into histogram buckets, whether steps recorded by many
 * threads add up, and whether the recording switch keeps Record from counting.
 */
#include "QPU/KovPUStepStats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using std::chrono::microseconds;

TEST(KovPUStepStatsTest, AStepFallsInTheBucketOfTheSmallestPowerOfTwoMicrosecondsAtOrAboveIt) {
  struct Case {
    uint64_t micros;
    int bucket;
  };
  // 1024 is 2^10 and gives 10, while 1025 needs the next power and gives 11. Values above 2^22
  // share bucket 23, up to the largest uint64_t.
  const Case cases[] = {
      {0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {1024, 10}, {1025, 11},
      {uint64_t{1} << 22, 22}, {(uint64_t{1} << 22) + 1, 23}, {~uint64_t{0}, 23},
  };
  for (const Case& c : cases) EXPECT_EQ(KovPUStepStats::BucketOf(c.micros), c.bucket) << c.micros;
}

// Many threads recording at once: a lost count or a step counted twice
// shows in the totals.
TEST(KovPUStepStatsTest, StepsRecordedOnManyThreadsAreAllInTheSum) {
  KovPUStepStats stats;
  constexpr int kThreads = 40;
  constexpr int kSteps = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&stats, t] {
      // Thread t records steps of t and 2t+3 microseconds, alternately.
      for (int i = 0; i < kSteps; ++i) stats.Record(microseconds(i % 2 == 0 ? t : 2 * t + 3));
    });
  }
  for (auto& thread : threads) thread.join();

  KovPUStepStats::Snapshot want;
  for (int t = 0; t < kThreads; ++t) {
    for (const uint64_t micros : {uint64_t(t), uint64_t(2 * t + 3)}) {
      // The index i runs from 0 to 1999, so each of a thread's two durations occurs 1000 times;
      // thread 3 adds 1000 steps of 3 and 1000 of 9 microseconds.
      want.buckets[KovPUStepStats::BucketOf(micros)] += kSteps / 2;
      want.totalMicros += micros * (kSteps / 2);
    }
  }
  const KovPUStepStats::Snapshot got = stats.Read();
  EXPECT_EQ(got.steps, uint64_t{kThreads} * kSteps);
  EXPECT_EQ(got.totalMicros, want.totalMicros);
  EXPECT_EQ(got.buckets, want.buckets);
}

TEST(KovPUStepStatsTest, NothingIsRecordedWhileRecordingIsOff) {
  KovPUStepStats stats;
  KovPUStepStats::SetRecording(false);
  stats.Record(microseconds(5));
  // The switch is static, not part of `stats`; left off, it would also silence later tests in this
  // process.
  KovPUStepStats::SetRecording(true);
  EXPECT_EQ(stats.Read().steps, 0u);
  stats.Record(microseconds(5));
  const KovPUStepStats::Snapshot got = stats.Read();
  EXPECT_EQ(got.steps, 1u);
  EXPECT_EQ(got.totalMicros, 5u);
  EXPECT_EQ(got.buckets[3], 1u);
}

}  // namespace
