#pragma once
// Figures the demo collects while it runs: step latencies per job type,
// thread counts per PU over time, job outcomes and command results. Their
// memory is bounded whatever the length of the run: latencies go into a
// fixed histogram per job type (LatencyHistogram states the resolution of
// the percentiles read from it), thread samples into a log that halves its
// resolution when full (ThreadSampleLog).
//
// Thread safety: every operation may be called from any thread; one mutex
// guards the figures, the counters are atomics.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "LatencyHistogram.h"
#include "ThreadSampleLog.h"

namespace KovDemo {

class DemoStats {
 public:
  explicit DemoStats(size_t threadSampleCapacity = ThreadSampleLog::kDefaultCapacity);

  void AddStepLatency(const std::string& jobType, double ms);
  void AddThreadSample(ThreadSample sample);
  void CountCommand(const std::string& result);

  std::atomic<int64_t> jobsEntered{0};
  std::atomic<int64_t> jobsDone{0};
  std::atomic<int64_t> jobsTimedOut{0};
  std::atomic<int64_t> jobsFailed{0};     // ended otherwise than their plan said
  std::atomic<int64_t> jobsParked{0};     // parked at least once
  std::atomic<int64_t> jobsResumed{0};
  std::atomic<int64_t> stepsRun{0};
  std::atomic<int64_t> commandsEntered{0};
  std::atomic<int64_t> commandsDone{0};
  std::atomic<int64_t> displayReads{0};
  std::atomic<int64_t> userListReads{0};

  // Nearest-rank percentiles within LatencyHistogram's resolution; count and
  // max are exact.
  struct Percentiles { size_t count; double p50, p90, p99, max; };
  std::map<std::string, Percentiles> LatencyPercentiles() const;

  // The kept series, evenly spaced, at most the capacity given at construction.
  std::vector<ThreadSample> ThreadSamples() const;
  // Samples offered per sample kept.
  uint64_t ThreadSampleStride() const;
  uint64_t ThreadSamplesOffered() const;
  // First, lowest, highest and last count per unit over every sample offered.
  std::map<std::string, UnitThreadSummary> ThreadSummaries() const;
  ThreadSample LatestThreadSample() const;

  std::map<std::string, int64_t> CommandResults() const;

 private:
  mutable std::mutex mMutex;  // guards the three members below
  std::map<std::string, LatencyHistogram> mLatencies;
  ThreadSampleLog mThreadSamples;
  std::map<std::string, int64_t> mCommandResults;
};

}  // namespace KovDemo
