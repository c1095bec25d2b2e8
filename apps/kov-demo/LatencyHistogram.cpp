#include "LatencyHistogram.h"

#include <algorithm>
#include <cmath>

namespace KovDemo {

int LatencyHistogram::BucketOf(double ms) {
  if (!(ms >= kLowestMs)) return 0;  // also NaN
  const double position = std::log2(ms / kLowestMs) * kBucketsPerOctave;
  if (position >= static_cast<double>(kBuckets - 2)) return kBuckets - 1;
  return 1 + static_cast<int>(position);
}

double LatencyHistogram::Reading(int bucket) const {
  double value;
  if (bucket == 0) value = kLowestMs / 2;
  else if (bucket == kBuckets - 1) value = mMax;
  else value = kLowestMs * std::exp2((bucket - 0.5) / kBucketsPerOctave);
  // The value of the rank lies in this bucket and between the extremes, so
  // clamping only brings the reading closer to it.
  return std::clamp(value, mMin, mMax);
}

void LatencyHistogram::Add(double ms) {
  if (std::isnan(ms)) ms = 0;
  ++mCounts[BucketOf(ms)];
  if (mCount == 0) {
    mMin = mMax = ms;
  } else {
    mMin = std::min(mMin, ms);
    mMax = std::max(mMax, ms);
  }
  ++mCount;
}

double LatencyHistogram::Percentile(double q) const {
  if (mCount == 0) return 0;
  q = std::clamp(q, 0.0, 1.0);
  const auto rank = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(q * static_cast<double>(mCount))));
  uint64_t seen = 0;
  for (int b = 0; b < kBuckets; ++b) {
    seen += mCounts[b];
    if (seen >= rank) return Reading(b);
  }
  return mMax;
}

}  // namespace KovDemo
