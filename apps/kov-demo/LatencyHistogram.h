#pragma once
// LatencyHistogram: latencies (milliseconds) counted in a fixed set of
// logarithmic buckets, so that a run of any length keeps the same few
// kilobytes per job type and percentiles are read without keeping samples.
//
// Resolution: above kLowestMs the bucket bounds grow by a factor of
// 2^(1/kBucketsPerOctave) up to kLowestMs * 2^kOctaves (about 18 minutes). A
// percentile is read as the geometric middle of the bucket that holds the
// value of its rank, so it lies within kRelativeResolution (1.1 %) of the
// exact value. Values below kLowestMs (zero and negative ones included) share
// one bucket and are read within kLowestMs; values above the top share one
// bucket and are read as the largest value seen. A reading never lies outside
// the smallest and largest value seen. Count, minimum and maximum are exact.
//
// Thread safety: none; the owner serialises all calls.

#include <array>
#include <cstdint>

namespace KovDemo {

class LatencyHistogram {
 public:
  static constexpr double kLowestMs = 0.001;
  static constexpr int kBucketsPerOctave = 32;
  static constexpr int kOctaves = 30;
  // 2^(1 / (2 * kBucketsPerOctave)) - 1 is 1.089 %; rounded up.
  static constexpr double kRelativeResolution = 0.011;

  void Add(double ms);

  uint64_t Count() const { return mCount; }
  double Min() const { return mCount ? mMin : 0.0; }  // exact; 0 when empty
  double Max() const { return mCount ? mMax : 0.0; }  // exact; 0 when empty

  // The value of rank ceil(q * Count()) among the values added in ascending
  // order (nearest rank; q is clamped to [0, 1], rank at least 1), within the
  // resolution above. 0 when empty.
  double Percentile(double q) const;

 private:
  // Bucket 0: below kLowestMs; 1 .. kOctaves * kBucketsPerOctave: the
  // logarithmic buckets; the last: above the top.
  static constexpr int kBuckets = kOctaves * kBucketsPerOctave + 2;

  static int BucketOf(double ms);
  double Reading(int bucket) const;

  std::array<uint64_t, kBuckets> mCounts{};
  uint64_t mCount = 0;
  double mMin = 0;
  double mMax = 0;
};

}  // namespace KovDemo
