#include "DemoStats.h"

#include <algorithm>
#include <cmath>

namespace KovDemo {

void DemoStats::AddStepLatency(const std::string& jobType, double ms) {
  std::lock_guard<std::mutex> g(mMutex);
  mLatencies[jobType].push_back(ms);
}

void DemoStats::AddThreadSample(ThreadSample sample) {
  std::lock_guard<std::mutex> g(mMutex);
  mThreadSamples.push_back(std::move(sample));
}

void DemoStats::CountCommand(const std::string& result) {
  std::lock_guard<std::mutex> g(mMutex);
  ++mCommandResults[result];
}

std::map<std::string, DemoStats::Percentiles> DemoStats::LatencyPercentiles() const {
  std::map<std::string, std::vector<double>> copy;
  {
    std::lock_guard<std::mutex> g(mMutex);
    copy = mLatencies;
  }
  std::map<std::string, Percentiles> out;
  for (auto& entry : copy) {
    // A named reference rather than a structured binding: Clang 14 cannot
    // capture a binding in a lambda.
    std::vector<double>& v = entry.second;
    if (v.empty()) continue;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
      const size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
      return v[std::min(i, v.size() - 1)];
    };
    out[entry.first] = Percentiles{v.size(), at(0.50), at(0.90), at(0.99), v.back()};
  }
  return out;
}

std::vector<ThreadSample> DemoStats::ThreadSamples() const {
  std::lock_guard<std::mutex> g(mMutex);
  return mThreadSamples;
}

std::map<std::string, int64_t> DemoStats::CommandResults() const {
  std::lock_guard<std::mutex> g(mMutex);
  return mCommandResults;
}

}  // namespace KovDemo
