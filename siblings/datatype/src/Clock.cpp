/*
 * Supplies system or manual time through one process-wide atomic pointer, which SetClock replaces
 * and GetClock reads on each call.
 */
#include "QDataType/Clock.h"

#include <chrono>

namespace QDataType {
namespace {
const SystemClock gSystemClock;
std::atomic<const Clock*> gClock{&gSystemClock};
}  // namespace

int64_t SystemClock::NowMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

ManualClock::ManualClock(int64_t startMs) : mNowMs(startMs) {}

void ManualClock::Set(int64_t nowMs) { mNowMs.store(nowMs, std::memory_order_release); }

void ManualClock::Advance(int64_t deltaMs) { mNowMs.fetch_add(deltaMs, std::memory_order_acq_rel); }

const Clock& GetClock() { return *gClock.load(std::memory_order_acquire); }

// Null is mapped to gSystemClock here, so GetClock can dereference the pointer without a check.
void SetClock(const Clock* clock) { gClock.store(clock ? clock : &gSystemClock, std::memory_order_release); }

}  // namespace QDataType
