#pragma once
// KovPUStepStats: how many job steps a PU has run and how long they took, as
// a histogram with fixed log-scale buckets. Bucket i counts the steps that
// took at most 2^i microseconds (and more than 2^(i-1)); the last bucket
// takes everything longer. Every counter is a relaxed atomic,
// so recording costs no lock and readers never hold up a step. A PU's workers
// record through a Writer of their own: counters only that worker writes,
// so a step costs two plain stores and no atomic read-modify-write, and the
// workers of a busy PU pass no line between them. Record (any thread) and
// the counts of writers that left go to the stats' own shared counters;
// Read sums those and the live writers'.
//
// Thread safety: Record, Join, Leave and Read may be called from any thread
// at any time; a Writer's RecordMicros only by the one thread that joined it,
// until it leaves.
// A Read that overlaps Records sees each counter as of some moment; the
// counters move only forwards, so two Reads never see a counter go back.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "QSynch/Mutex.h"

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

  KovPUStepStats() = default;
  ~KovPUStepStats();  // frees the writers that never left
  KovPUStepStats(const KovPUStepStats&) = delete;
  KovPUStepStats& operator=(const KovPUStepStats&) = delete;

  // The bucket upper bound in seconds; +infinity for the last bucket.
  static double BucketUpperSeconds(int bucket);
  // The bucket a step of `micros` microseconds falls in.
  static int BucketOf(uint64_t micros);

  void Record(std::chrono::steady_clock::duration elapsed);
  void RecordMicros(uint64_t micros);

  // One recording thread's own counters (relaxed loads and stores by that
  // thread, relaxed loads by Read).
  class alignas(64) Writer {
   public:
    void RecordMicros(uint64_t micros);

   private:
    friend class KovPUStepStats;
    std::array<std::atomic<uint64_t>, kBuckets> mBuckets{};
    std::atomic<uint64_t> mTotalMicros{0};
  };
  // A writer for the calling thread, counted by Read until Leave; null when
  // it cannot be made (the caller then records through RecordMicros).
  Writer* Join() noexcept;
  // Folds the writer's counts into the stats' own and frees it.
  void Leave(Writer* writer) noexcept;
  // Process-wide: off makes Record do nothing (to measure what recording
  // costs). On by default.
  static void SetRecording(bool on);
  static bool IsRecording();
  Snapshot Read() const;

 private:
  // Record's counts and those of the writers that left.
  std::array<std::atomic<uint64_t>, kBuckets> mBuckets{};
  std::atomic<uint64_t> mTotalMicros{0};
  mutable QSynch::Mutex mWritersMutex;
  std::vector<Writer*> mWriters KOV_GUARDED_BY(mWritersMutex);  // owned
};
