/*
 * Counts live initializers and keeps the process's array of atomic counters, reached through one
 * shared monitor that is created on first use.
 */
#include "QPerfMon/PerfMon.h"

#include <array>
#include <atomic>

namespace KovPerformanceMonitor {
namespace {
std::atomic<int> gLive{0};
}
Initializer::Initializer() { gLive.fetch_add(1); }
Initializer::~Initializer() { gLive.fetch_sub(1); }
int Initializer::LiveCount() { return gLive.load(); }
}  // namespace KovPerformanceMonitor

namespace QPerfMon {
namespace {
class Monitor final : public PerformanceMonitor {
 public:
  void IncrementCounter(int counter, int64_t value) override {
    // Relaxed order is enough for separate totals, but it does not order other data between
    // threads.
    if (counter >= 0 && counter < kCounterCount) mCounters[counter].fetch_add(value, std::memory_order_relaxed);
  }
  int64_t GetCounter(int counter) const override {
    return (counter >= 0 && counter < kCounterCount) ? mCounters[counter].load(std::memory_order_relaxed) : 0;
  }
  void ResetCounters() override {
    // Counters are cleared one by one, so a concurrent reader can see some already reset and
    // others not.
    for (auto& c : mCounters) c.store(0, std::memory_order_relaxed);
  }

 private:
  std::array<std::atomic<int64_t>, kCounterCount> mCounters{};
};
}  // namespace

PerformanceMonitor* GetPerformanceMonitor() {
  static Monitor monitor;
  return &monitor;
}
}  // namespace QPerfMon
