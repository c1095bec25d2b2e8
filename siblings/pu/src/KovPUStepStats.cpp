/*
 * Counts step durations in power-of-two microsecond buckets and adds up their total time. Counts
 * live in shared atomic counters and in per-thread writers: a thread gets a writer from Join,
 * records through it without atomic read-modify-write operations, and returns it through Leave,
 * which folds its counts into the shared ones. Read adds both up under the mutex that guards the
 * writer list.
 */
#include "QPU/KovPUStepStats.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <new>


namespace {
std::atomic<bool> gRecording{true};
}  // namespace

void KovPUStepStats::SetRecording(bool on) { gRecording.store(on, std::memory_order_relaxed); }
bool KovPUStepStats::IsRecording() { return gRecording.load(std::memory_order_relaxed); }

double KovPUStepStats::BucketUpperSeconds(int bucket) {
  if (bucket >= kBoundedBuckets) return std::numeric_limits<double>::infinity();
  // Bucket 10 ends at 1024 microseconds, which gives 0.001024.
  return static_cast<double>(uint64_t{1} << bucket) / 1e6;
}

int KovPUStepStats::BucketOf(uint64_t micros) {
  // Keeps 0 from wrapping in the subtraction below, which would put it in the unbounded bucket.
  if (micros <= 1) return 0;
  // The smallest i with 2^i >= micros.
  const int bucket = std::bit_width(micros - 1);
  // Upper bounds are inclusive: 1024 gives bit_width(1023) = 10, while 1025 gives 11.
  return bucket < kBoundedBuckets ? bucket : kBoundedBuckets;
}

void KovPUStepStats::Record(std::chrono::steady_clock::duration elapsed) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  // A negative duration counts as 0 instead of wrapping to a huge value.
  RecordMicros(micros > 0 ? static_cast<uint64_t>(micros) : 0);
}

void KovPUStepStats::RecordMicros(uint64_t value) {
  if (!gRecording.load(std::memory_order_relaxed)) return;
  mBuckets[BucketOf(value)].fetch_add(1, std::memory_order_relaxed);
  mTotalMicros.fetch_add(value, std::memory_order_relaxed);
}

void KovPUStepStats::Writer::RecordMicros(uint64_t value) {
  if (!gRecording.load(std::memory_order_relaxed)) return;
  // Only this writer's thread stores: a load and a store are enough.
  std::atomic<uint64_t>& bucket = mBuckets[BucketOf(value)];
  bucket.store(bucket.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  mTotalMicros.store(mTotalMicros.load(std::memory_order_relaxed) + value, std::memory_order_relaxed);
}

KovPUStepStats::Writer* KovPUStepStats::Join() noexcept {
  try {
    auto writer = std::make_unique<Writer>();
    QSynch::MutexLock lock(mWritersMutex);
    // If this throws, the unique_ptr still owns the writer and frees it; the caller gets null and
    // can record in the shared counters.
    mWriters.push_back(writer.get());
    return writer.release();
  } catch (...) {
    return nullptr;
  }
}

void KovPUStepStats::Leave(Writer* writer) noexcept {
  if (!writer) return;
  {
    QSynch::MutexLock lock(mWritersMutex);
    mWriters.erase(std::remove(mWriters.begin(), mWriters.end(), writer), mWriters.end());
    // Under the lock, so that a Read sees the counts either in the writer
    // or in the shared counters, never in both or neither.
    for (int i = 0; i < kBuckets; ++i)
      mBuckets[i].fetch_add(writer->mBuckets[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    mTotalMicros.fetch_add(writer->mTotalMicros.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  // The writer is off the list by now, so no Read can reach it.
  delete writer;
}

KovPUStepStats::~KovPUStepStats() {
  QSynch::MutexLock lock(mWritersMutex);
  for (Writer* writer : mWriters) delete writer;
}

KovPUStepStats::Snapshot KovPUStepStats::Read() const {
  Snapshot s;
  QSynch::MutexLock lock(mWritersMutex);
  for (const Writer* writer : mWriters) {
    for (int i = 0; i < kBuckets; ++i) s.buckets[i] += writer->mBuckets[i].load(std::memory_order_relaxed);
    s.totalMicros += writer->mTotalMicros.load(std::memory_order_relaxed);
  }
  for (int i = 0; i < kBuckets; ++i) s.buckets[i] += mBuckets[i].load(std::memory_order_relaxed);
  s.totalMicros += mTotalMicros.load(std::memory_order_relaxed);
  // The step count is derived from the buckets, so it matches their sum even while threads are
  // recording.
  for (uint64_t count : s.buckets) s.steps += count;
  return s;
}
