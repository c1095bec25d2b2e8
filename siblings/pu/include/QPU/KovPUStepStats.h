#pragma once
// KovPUStepStats: how many job steps a PU has run and how long they took, as
// a histogram with fixed log-scale buckets. Bucket i counts the steps that
// took at most 2^i microseconds (and more than 2^(i-1)); the last bucket
// takes everything longer. Workers record with relaxed atomic increments,
// so recording costs no lock and readers never hold up a step.
//
// Thread safety: Record and Read may be called from any thread at any time.
// A Read that overlaps Records sees each counter as of some moment; the
// counters move only forwards, so two Reads never see a counter go back.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

class KovPUStepStats {
 public:
  // Upper bounds 1 us, 2 us, ... 2^22 us (about 4.2 s), then the rest.
  static constexpr int kBoundedBuckets = 23;
  static constexpr int kBuckets = kBoundedBuckets + 1;

  struct Snapshot {
    uint64_t steps = 0;          // the sum of the buckets
    uint64_t totalMicros = 0;    // the sum of the step times
    std::array<uint64_t, kBuckets> buckets{};  // per bucket, not cumulative
  };

  // The bucket upper bound in seconds; +infinity for the last bucket.
  static double BucketUpperSeconds(int bucket);
  // The bucket a step of `micros` microseconds falls in.
  static int BucketOf(uint64_t micros);

  void Record(std::chrono::steady_clock::duration elapsed);
  // Process-wide: off makes Record do nothing (to measure what recording
  // costs). On by default.
  static void SetRecording(bool on);
  static bool IsRecording();
  Snapshot Read() const;

 private:
  std::array<std::atomic<uint64_t>, kBuckets> mBuckets{};
  std::atomic<uint64_t> mTotalMicros{0};
};
