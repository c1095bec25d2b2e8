#pragma once
// Figures the demo collects while it runs: step latencies per job type,
// thread counts per PU over time, job outcomes and command results.
//
// Thread safety: every operation may be called from any thread; one mutex
// guards the samples, the counters are atomics.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace KovDemo {

struct ThreadSample {
  double seconds;                  // since the load started
  std::map<std::string, int> threads;  // unit name -> thread count
};

class DemoStats {
 public:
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

  struct Percentiles { size_t count; double p50, p90, p99, max; };
  std::map<std::string, Percentiles> LatencyPercentiles() const;
  std::vector<ThreadSample> ThreadSamples() const;
  std::map<std::string, int64_t> CommandResults() const;

 private:
  mutable std::mutex mMutex;  // guards the three members below
  std::map<std::string, std::vector<double>> mLatencies;
  std::vector<ThreadSample> mThreadSamples;
  std::map<std::string, int64_t> mCommandResults;
};

}  // namespace KovDemo
