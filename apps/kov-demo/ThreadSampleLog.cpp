/*
 * Updates the per-unit summaries from every sample offered, then lets the offer index decide
 * whether the series keeps it.
 */
#include "ThreadSampleLog.h"

#include <algorithm>

namespace KovDemo {

// An even capacity keeps the spacing unbroken after thinning: at 4, indices 0 to 3 shrink to 0 and
// 2, and 4 is kept next.
ThreadSampleLog::ThreadSampleLog(size_t capacity) : mCapacity(std::max<size_t>(2, capacity + capacity % 2)) {
  mSamples.reserve(mCapacity);
}

void ThreadSampleLog::Add(ThreadSample sample) {
  for (const auto& [unit, count] : sample.threads) {
    auto [it, added] = mSummaries.try_emplace(unit, UnitThreadSummary{count, count, count, count});
    if (added) continue;
    UnitThreadSummary& s = it->second;
    s.min = std::min(s.min, count);
    s.max = std::max(s.max, count);
    s.last = count;
  }
  const uint64_t index = mOffered++;
  if (index % mStride == 0) {
    // Copied, since mLatest takes over the sample below.
    mSamples.push_back(sample);
    if (mSamples.size() == mCapacity) {
      // Keep the samples at even positions: offer indices that are multiples
      // of twice the stride.
      size_t kept = 0;
      for (size_t i = 0; i < mSamples.size(); i += 2, ++kept)
        if (kept != i) mSamples[kept] = std::move(mSamples[i]);
      mSamples.resize(kept);
      mStride *= 2;
    }
  }
  mLatest = std::move(sample);
}

}  // namespace KovDemo
