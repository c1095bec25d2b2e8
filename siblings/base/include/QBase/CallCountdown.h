#pragma once
// CallCountdown: what the siblings' "fail the n-th call from now" test hooks
// count with. Armed with n and a count, the calls n to n + count - 1 after
// the arming fire (1 is the next call; a negative count: every call from the
// n-th on); n of 0 or less disarms it. The hooked operation asks Fires()
// once per call and fails when it answers true (counted as an injected
// fault).
//
// Thread safety: Fires may be called from any thread at any time; Arm is
// meant for a test's set-up and tear-down (calls that race with it may be
// counted before or after it). A disarmed countdown costs one atomic load.

#include <atomic>
#include <cstdint>
#include <limits>

namespace QBase {

// Every test fault hook of the siblings and the host kit counts here each
// time it fires (a fault answered, an allocation failed, a caller made to
// wait), so that a fault suite can tell how many faults it injected. Any
// thread.
void CountInjectedFault();
uint64_t InjectedFaultCount();

class CallCountdown {
 public:
  void Arm(int64_t n, int64_t count = 1) {
    mArmed.store(false, std::memory_order_release);
    mCalls.store(0, std::memory_order_relaxed);
    mFirst.store(n, std::memory_order_relaxed);
    mEnd.store(count < 0 ? std::numeric_limits<int64_t>::max() : n + count, std::memory_order_relaxed);
    mArmed.store(n > 0 && count != 0, std::memory_order_release);
  }
  void Disarm() { Arm(0); }

  bool Fires() {
    if (!mArmed.load(std::memory_order_acquire)) return false;
    const int64_t call = mCalls.fetch_add(1, std::memory_order_relaxed) + 1;
    const bool fires = call >= mFirst.load(std::memory_order_relaxed) && call < mEnd.load(std::memory_order_relaxed);
    if (fires) CountInjectedFault();
    return fires;
  }

 private:
  std::atomic<bool> mArmed{false};
  std::atomic<int64_t> mCalls{0};
  std::atomic<int64_t> mFirst{0};
  std::atomic<int64_t> mEnd{0};
};

}  // namespace QBase
