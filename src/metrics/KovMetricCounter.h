#pragma once
// KovMetricCounter: one monotonic event count, raised with a relaxed atomic
// add on the path where the event happens and read by snapshots. No lock,
// no ordering with anything else: a reader sees the count as of some moment.
// Counting can be switched off process-wide (KovMetricsSnapshot::SetCounting),
// only to measure what it costs.
//
// Thread safety: Add and Read from any thread.

#include <array>
#include <atomic>
#include <cstdint>

#include "QSynch/ReaderThread.h"

namespace QKovJobExec::detail {
// Read with a relaxed load before each add.
inline std::atomic<bool> gMetricsCounting{true};
}  // namespace QKovJobExec::detail

class KovMetricCounter {
 public:
  void Add(uint64_t n = 1) {
    if (QKovJobExec::detail::gMetricsCounting.load(std::memory_order_relaxed))
      mValue.fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t Read() const { return mValue.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> mValue{0};
};

// A monotonic count raised on every unit of work by many threads at once
// (commands entered by the host's threads, run by the workers): the count is
// kept in shards on lines of their own, each thread adding to the shard of
// its thread number, so that the threads do not pass one line between them
// on every add; Read sums the shards (each as of some moment).
class KovShardedMetricCounter {
 public:
  void Add(uint64_t n = 1) {
    if (QKovJobExec::detail::gMetricsCounting.load(std::memory_order_relaxed))
      mShards[QSynch::ReaderThreadNumber() % kShards].value.fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t Read() const {
    uint64_t sum = 0;
    for (const Shard& shard : mShards) sum += shard.value.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  static constexpr int kShards = 16;
  struct alignas(64) Shard {
    std::atomic<uint64_t> value{0};
  };
  std::array<Shard, kShards> mShards{};
};

// A count that goes up and down (jobs parked now).
class KovMetricGauge {
 public:
  void Add(int64_t n) { mValue.fetch_add(n, std::memory_order_relaxed); }
  int64_t Read() const { return mValue.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> mValue{0};
};
