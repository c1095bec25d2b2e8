#pragma once
// ThreadSampleLog: the thread counts per unit over a run, in bounded memory.
//
// The series keeps at most `capacity` samples, evenly spaced: when it is full
// it drops every second sample and from then on keeps only every second one
// offered, so the spacing (Stride, in samples offered per sample kept)
// doubles each time, and a run of any length ends with between capacity / 2
// and capacity samples. Beside the series it keeps, per unit and exactly, the
// first, lowest, highest and last count of all samples offered, and the last
// sample offered.
//
// Thread safety: none; the owner serialises all calls.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace KovDemo {

struct ThreadSample {
  double seconds;                      // since the load started
  std::map<std::string, int> threads;  // unit name -> thread count
};

struct UnitThreadSummary {
  int first = 0;
  int min = 0;
  int max = 0;
  int last = 0;
};

class ThreadSampleLog {
 public:
  // `capacity` is rounded up to an even number of at least 2.
  explicit ThreadSampleLog(size_t capacity = kDefaultCapacity);

  void Add(ThreadSample sample);

  const std::vector<ThreadSample>& Samples() const { return mSamples; }
  uint64_t Offered() const { return mOffered; }
  uint64_t Stride() const { return mStride; }
  size_t Capacity() const { return mCapacity; }
  const std::map<std::string, UnitThreadSummary>& Summaries() const { return mSummaries; }
  // The last sample offered (kept or not); empty before the first.
  const ThreadSample& Latest() const { return mLatest; }

  static constexpr size_t kDefaultCapacity = 512;

 private:
  size_t mCapacity;
  uint64_t mStride = 1;   // a sample is kept when its offer index is a multiple
  uint64_t mOffered = 0;
  std::vector<ThreadSample> mSamples;  // offer indices 0, mStride, 2 * mStride, ...
  std::map<std::string, UnitThreadSummary> mSummaries;
  ThreadSample mLatest{0, {}};
};

}  // namespace KovDemo
