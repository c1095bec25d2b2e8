/*
 * Checks how ThreadSampleLog thins its samples: when the log fills up, every second one is dropped
 * and the stride doubles, so the kept ones stay evenly spaced from sample 0. Summaries, the latest
 * sample and the offered count must still cover everything added. Each sample's time is its index,
 * which shows which ones were kept.
 */
#include "ThreadSampleLog.h"

#include <gtest/gtest.h>

#include <string>

namespace KovDemo {
namespace {

ThreadSample Sample(double seconds, int count) { return ThreadSample{seconds, {{"QueryPU", count}}}; }

TEST(ThreadSampleLogTest, KeepsEvenlySpacedSamplesWithinItsCapacity) {
  const struct { size_t capacity; int offered; uint64_t stride; } rows[] = {
      {8, 7, 1},      // not full yet: every sample
      {8, 8, 2},      // full once: every second one
      {8, 9, 2},
      {8, 16, 4},
      {8, 100, 16},
      {8, 1000, 256},
      {512, 600, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("capacity " + std::to_string(row.capacity) + ", offered " + std::to_string(row.offered));
    ThreadSampleLog log(row.capacity);
    for (int i = 0; i < row.offered; ++i) log.Add(Sample(i, i % 5));
    EXPECT_EQ(log.Offered(), static_cast<uint64_t>(row.offered));
    EXPECT_EQ(log.Stride(), row.stride);
    const auto& kept = log.Samples();
    EXPECT_LT(kept.size(), row.capacity);
    // After a halving at least half the capacity stays filled; with stride 1 the log may hold
    // fewer.
    if (row.stride > 1) {
      EXPECT_GE(kept.size(), row.capacity / 2);
    }
    // Samples 0, stride, 2 * stride, ... up to the last offered.
    EXPECT_EQ(kept.size(), (static_cast<uint64_t>(row.offered) - 1) / row.stride + 1);
    for (size_t k = 0; k < kept.size(); ++k) {
      const double expected = static_cast<double>(k * row.stride);
      ASSERT_EQ(kept[k].seconds, expected) << "kept sample " << k;
      ASSERT_EQ(kept[k].threads.at("QueryPU"), static_cast<int>(k * row.stride) % 5);
    }
  }
}

TEST(ThreadSampleLogTest, SummariesAndTheLatestSampleCoverSamplesThatWereNotKept) {
  // With capacity 4 the log fills at samples 3, 6, 12 and 24, so the stride ends at 16 and samples
  // 0, 16 and 32 remain.
  ThreadSampleLog log(4);
  for (int i = 0; i < 40; ++i) {
    ThreadSample s = Sample(i, i == 33 ? 99 : 3);  // sample 33 is not kept (stride 16)
    if (i == 17) s.threads["CommandPU"] = 0;       // a unit that shows up late, once
    if (i == 39) s.threads["QueryPU"] = 1;         // the last sample, not kept either
    log.Add(std::move(s));
  }
  ASSERT_EQ(log.Stride(), 16u);
  for (const auto& s : log.Samples()) EXPECT_NE(s.seconds, 33.0);
  const auto& sums = log.Summaries();
  ASSERT_EQ(sums.size(), 2u);
  const UnitThreadSummary& query = sums.at("QueryPU");
  EXPECT_EQ(query.first, 3);
  EXPECT_EQ(query.min, 1);
  EXPECT_EQ(query.max, 99);
  EXPECT_EQ(query.last, 1);
  const UnitThreadSummary& command = sums.at("CommandPU");
  EXPECT_EQ(command.first, 0);
  EXPECT_EQ(command.last, 0);
  EXPECT_EQ(log.Latest().seconds, 39.0);
  EXPECT_EQ(log.Latest().threads.at("QueryPU"), 1);
}

TEST(ThreadSampleLogTest, CapacityIsEvenAndAtLeastTwo) {
  EXPECT_EQ(ThreadSampleLog(0).Capacity(), 2u);
  EXPECT_EQ(ThreadSampleLog(7).Capacity(), 8u);
  ThreadSampleLog log(1);
  // The capacity of 1 becomes 2, so samples 1, 2 and 4 each fill the log and take the stride to 2,
  // 4 and 8.
  for (int i = 0; i < 5; ++i) log.Add(Sample(i, i));
  // Full at every second sample kept: three halvings, sample 0 alone.
  EXPECT_EQ(log.Stride(), 8u);
  ASSERT_EQ(log.Samples().size(), 1u);
  EXPECT_EQ(log.Samples()[0].seconds, 0.0);
  // Before anything is added, the latest sample is one without units.
  EXPECT_TRUE(ThreadSampleLog().Latest().threads.empty());
}

}  // namespace
}  // namespace KovDemo
