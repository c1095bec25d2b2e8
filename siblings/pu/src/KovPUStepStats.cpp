#include "QPU/KovPUStepStats.h"

#include <bit>
#include <limits>

namespace {
std::atomic<bool> gRecording{true};
}  // namespace

void KovPUStepStats::SetRecording(bool on) { gRecording.store(on, std::memory_order_relaxed); }
bool KovPUStepStats::IsRecording() { return gRecording.load(std::memory_order_relaxed); }

double KovPUStepStats::BucketUpperSeconds(int bucket) {
  if (bucket >= kBoundedBuckets) return std::numeric_limits<double>::infinity();
  return static_cast<double>(uint64_t{1} << bucket) / 1e6;
}

int KovPUStepStats::BucketOf(uint64_t micros) {
  if (micros <= 1) return 0;
  // The smallest i with 2^i >= micros.
  const int bucket = std::bit_width(micros - 1);
  return bucket < kBoundedBuckets ? bucket : kBoundedBuckets;
}

void KovPUStepStats::Record(std::chrono::steady_clock::duration elapsed) {
  if (!gRecording.load(std::memory_order_relaxed)) return;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  const uint64_t value = micros > 0 ? static_cast<uint64_t>(micros) : 0;
  mBuckets[BucketOf(value)].fetch_add(1, std::memory_order_relaxed);
  mTotalMicros.fetch_add(value, std::memory_order_relaxed);
}

KovPUStepStats::Snapshot KovPUStepStats::Read() const {
  Snapshot s;
  for (int i = 0; i < kBuckets; ++i) {
    s.buckets[i] = mBuckets[i].load(std::memory_order_relaxed);
    s.steps += s.buckets[i];
  }
  s.totalMicros = mTotalMicros.load(std::memory_order_relaxed);
  return s;
}
