/*
 * Exercises DemoStats with four writer threads and one reader that polls it until the writers have
 * been joined. The totals checked afterwards follow from the loop counts alone, so a lost or
 * doubled update shows up as a wrong number.
 */
#include "DemoStats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace KovDemo {
namespace {

// Worker threads add figures while a reader reads them: every figure is
// counted once, and the readings stay within what was added.
TEST(DemoStatsTest, FiguresAddedFromManyThreadsAreAllCounted) {
  DemoStats stats(16);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      for (const auto& [type, p] : stats.LatencyPercentiles()) {
        EXPECT_LE(p.p50, p.max) << type;
        EXPECT_LE(p.max, 10.0) << type;
      }
      EXPECT_LE(stats.ThreadSamples().size(), 16u);
      (void)stats.LatestThreadSample();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&stats, t] {
      const std::string type = t % 2 ? "query" : "report";
      for (int i = 0; i < kPerThread; ++i) {
        stats.AddStepLatency(type, 1.0 + (i % 10) * 0.5);
        if (i % 50 == 0) stats.AddThreadSample(ThreadSample{i / 50.0, {{"QueryPU", t}}});
        if (i % 100 == 0) stats.CountCommand("succeeded");
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set only after the writers are joined, so the reader keeps polling for as long as they add.
  done = true;
  reader.join();

  const auto latencies = stats.LatencyPercentiles();
  ASSERT_EQ(latencies.size(), 2u);
  for (const auto& [type, p] : latencies) {
    // Two of the four threads write each type, which makes 2 * 5000 = 10000 values.
    EXPECT_EQ(p.count, static_cast<size_t>(kThreads / 2 * kPerThread)) << type;
    EXPECT_EQ(p.max, 5.5) << type;
    // Each of the ten values from 1.0 to 5.5 occurs 1000 times per type, so rank 5000 is the last
    // 3.0.
    EXPECT_NEAR(p.p50, 3.0, 3.0 * LatencyHistogram::kRelativeResolution) << type;
  }
  EXPECT_EQ(stats.ThreadSamplesOffered(), static_cast<uint64_t>(kThreads * kPerThread / 50));
  EXPECT_LT(stats.ThreadSamples().size(), 16u);
  const auto summary = stats.ThreadSummaries().at("QueryPU");
  EXPECT_EQ(summary.min, 0);
  EXPECT_EQ(summary.max, kThreads - 1);
  EXPECT_EQ(stats.CommandResults().at("succeeded"), kThreads * kPerThread / 100);
}

}  // namespace
}  // namespace KovDemo
