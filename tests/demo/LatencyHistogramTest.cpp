/*
 * Checks LatencyHistogram against exact percentiles computed from the same values. ExactPercentile
 * gives the reference and Allowed the tolerance; the first test applies both to several
 * distributions, and the others use small hand-made sets whose ranks can be counted. Count, Min
 * and Max are compared for equality, while most percentile readings only have to be close.
 */
#include "LatencyHistogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace KovDemo {
namespace {

// The exact nearest-rank percentile of sorted values.
double ExactPercentile(const std::vector<double>& sorted, double q) {
  // Seven values at q = 0.5 give ceil(3.5) = rank 4, which is index 3. At q = 0 the rank would be
  // 0 and is raised to 1. The list must not be empty, or the index below would wrap around.
  const auto rank = std::max<size_t>(1, static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size()))));
  return sorted[std::min(rank, sorted.size()) - 1];
}

// The error the histogram allows itself for an exact value.
double Allowed(double exact) {
  // The bound is absolute below kLowestMs, since a relative one would leave an exact value of 0 no
  // room at all.
  return exact < LatencyHistogram::kLowestMs ? LatencyHistogram::kLowestMs
                                             : LatencyHistogram::kRelativeResolution * exact;
}

struct Distribution {
  std::string name;
  size_t count;
  std::function<double(std::mt19937&)> draw;
};

const std::vector<double> kQuantiles = {0.0, 0.001, 0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95, 0.99, 0.999, 1.0};

TEST(LatencyHistogramTest, PercentilesLieWithinTheStatedResolutionOfTheExactValues) {
  const std::vector<Distribution> cases = {
      {"uniform step times", 20000,
       [](std::mt19937& r) { return std::uniform_real_distribution<double>(1.0, 8.0)(r); }},
      {"log-normal over decades", 50000,
       [](std::mt19937& r) { return std::lognormal_distribution<double>(1.0, 2.5)(r); }},
      {"exponential", 30000, [](std::mt19937& r) { return std::exponential_distribution<double>(0.2)(r); }},
      {"whole milliseconds", 5000,
       [](std::mt19937& r) { return static_cast<double>(std::uniform_int_distribution<int>(0, 40)(r)); }},
      {"below a microsecond and above", 10000,
       [](std::mt19937& r) { return std::uniform_real_distribution<double>(0.0, 0.004)(r); }},
      {"one value", 777, [](std::mt19937&) { return 3.25; }},
      {"a few values", 7, [](std::mt19937& r) { return std::uniform_real_distribution<double>(0.5, 500.0)(r); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded afresh for each case, so adding or reordering cases does not change what the others
    // draw.
    std::mt19937 rng(4242);
    LatencyHistogram h;
    std::vector<double> values;
    for (size_t i = 0; i < c.count; ++i) {
      values.push_back(c.draw(rng));
      h.Add(values.back());
    }
    // Sorted only for the reference; the histogram has received the values in the order drawn.
    std::sort(values.begin(), values.end());
    EXPECT_EQ(h.Count(), values.size());
    EXPECT_EQ(h.Min(), values.front());
    EXPECT_EQ(h.Max(), values.back());
    for (double q : kQuantiles) {
      const double exact = ExactPercentile(values, q);
      EXPECT_NEAR(h.Percentile(q), exact, Allowed(exact)) << "q = " << q;
    }
  }
}

TEST(LatencyHistogramTest, RanksOfOneToAHundredAreReadAtTheirValues) {
  LatencyHistogram h;
  for (int v = 100; v >= 1; --v) h.Add(v);  // the order of arrival does not matter
  const struct { double q; double exact; } rows[] = {{0.01, 1}, {0.5, 50}, {0.9, 90}, {0.99, 99}, {1.0, 100}};
  for (const auto& row : rows)
    EXPECT_NEAR(h.Percentile(row.q), row.exact, row.exact * LatencyHistogram::kRelativeResolution) << row.q;
  // A value one rank off is 1 % to 2 % away: outside the resolution for
  // ranks 50 and 90, so the reading names the right rank.
  EXPECT_LT(std::abs(h.Percentile(0.5) - 50), std::abs(h.Percentile(0.5) - 51));
  EXPECT_LT(std::abs(h.Percentile(0.9) - 90), std::abs(h.Percentile(0.9) - 91));
}

TEST(LatencyHistogramTest, EmptyReadsZero) {
  LatencyHistogram h;
  EXPECT_EQ(h.Count(), 0u);
  EXPECT_EQ(h.Percentile(0.5), 0.0);
  EXPECT_EQ(h.Min(), 0.0);
  EXPECT_EQ(h.Max(), 0.0);
}

// In order the five values are -2, 0, 0 (the NaN), 5e9 and 7e9. Quantile 0.8 is therefore rank 4,
// the 5e9, and is still read as 7e9.
TEST(LatencyHistogramTest, ValuesOutsideTheBucketsAreReadWithinTheExtremesSeen) {
  LatencyHistogram h;
  h.Add(-2.0);                      // a clock that stepped back
  h.Add(0.0);
  h.Add(std::nan(""));              // counted as 0
  h.Add(5e9);                       // beyond the top bucket
  h.Add(7e9);
  EXPECT_EQ(h.Count(), 5u);
  EXPECT_EQ(h.Min(), -2.0);
  EXPECT_EQ(h.Max(), 7e9);
  EXPECT_GE(h.Percentile(0.0), -2.0);
  EXPECT_LE(h.Percentile(0.6), LatencyHistogram::kLowestMs);  // rank 3 is in the lowest bucket
  EXPECT_EQ(h.Percentile(0.8), 7e9);  // the top bucket is read as the largest value
  EXPECT_EQ(h.Percentile(1.0), 7e9);
}

// With three values, -1.0 has to read like 0.0 and 3.0 like 1.0, not fall outside the ranks.
TEST(LatencyHistogramTest, QuantilesOutsideZeroToOneAreClamped) {
  LatencyHistogram h;
  for (double v : {2.0, 4.0, 8.0}) h.Add(v);
  EXPECT_EQ(h.Percentile(-1.0), h.Percentile(0.0));
  EXPECT_EQ(h.Percentile(3.0), h.Percentile(1.0));
  EXPECT_NEAR(h.Percentile(0.0), 2.0, 2.0 * LatencyHistogram::kRelativeResolution);  // rank 1
  EXPECT_NEAR(h.Percentile(1.0), 8.0, 8.0 * LatencyHistogram::kRelativeResolution);  // rank 3
}

}  // namespace
}  // namespace KovDemo
