/*
 * Puts one mutex around a histogram per job type, the thread sample log and the command counts.
 * Writers and readers hold it for their whole body, because the histograms and the log do no
 * locking themselves. Readers hand out copies, so two successive reads may show different moments.
 */
#include "DemoStats.h"

namespace KovDemo {

DemoStats::DemoStats(size_t threadSampleCapacity) : mThreadSamples(threadSampleCapacity) {}

void DemoStats::AddStepLatency(const std::string& jobType, double ms) {
  std::lock_guard<std::mutex> g(mMutex);
  // The first latency of a job type creates its histogram here, with all buckets at zero.
  mLatencies[jobType].Add(ms);
}

void DemoStats::AddThreadSample(ThreadSample sample) {
  std::lock_guard<std::mutex> g(mMutex);
  mThreadSamples.Add(std::move(sample));
}

void DemoStats::CountCommand(const std::string& result) {
  std::lock_guard<std::mutex> g(mMutex);
  ++mCommandResults[result];
}

std::map<std::string, DemoStats::Percentiles> DemoStats::LatencyPercentiles() const {
  std::lock_guard<std::mutex> g(mMutex);
  std::map<std::string, Percentiles> out;
  for (const auto& [type, h] : mLatencies) {
    if (h.Count() == 0) continue;
    // With 10 latencies the ranks are 5, 9 and 10, so p99 then reads the bucket that holds the
    // maximum.
    out[type] = Percentiles{static_cast<size_t>(h.Count()), h.Percentile(0.50), h.Percentile(0.90),
                            h.Percentile(0.99), h.Max()};
  }
  return out;
}

std::vector<ThreadSample> DemoStats::ThreadSamples() const {
  std::lock_guard<std::mutex> g(mMutex);
  // The log returns a reference; the copy is made before the guard unlocks.
  return mThreadSamples.Samples();
}

uint64_t DemoStats::ThreadSampleStride() const {
  std::lock_guard<std::mutex> g(mMutex);
  return mThreadSamples.Stride();
}

uint64_t DemoStats::ThreadSamplesOffered() const {
  std::lock_guard<std::mutex> g(mMutex);
  return mThreadSamples.Offered();
}

std::map<std::string, UnitThreadSummary> DemoStats::ThreadSummaries() const {
  std::lock_guard<std::mutex> g(mMutex);
  return mThreadSamples.Summaries();
}

ThreadSample DemoStats::LatestThreadSample() const {
  std::lock_guard<std::mutex> g(mMutex);
  return mThreadSamples.Latest();
}

std::map<std::string, int64_t> DemoStats::CommandResults() const {
  std::lock_guard<std::mutex> g(mMutex);
  return mCommandResults;
}

}  // namespace KovDemo
