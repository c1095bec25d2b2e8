#pragma once
// The one clock source of the process. DateTime::NowUTC, the synchronisation
// library's timed waits and QBase::Sleep all read time through it, so a test
// can install a ManualClock and drive time-outs, intervals and durations
// without waiting for real time to pass.
//
// Thread safety: every operation may be called from any thread. Installing a
// clock (SetClock) is meant for test set-up and tear-down, while no other
// thread is inside a timed wait that started on the previous clock.

#include <atomic>
#include <cstdint>

namespace QDataType {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01 00:00:00 UTC.
  virtual int64_t NowMs() const = 0;
  // True for a clock that only moves when told to; waits on it must
  // re-read it rather than trust a real-time deadline.
  virtual bool IsManual() const = 0;
};

// The system clock (std::chrono::system_clock).
class SystemClock final : public Clock {
 public:
  int64_t NowMs() const override;
  bool IsManual() const override { return false; }
};

// A clock that stands still until Set or Advance moves it. Timed waits on it
// (events, semaphores, sleeps) re-read it in short real-time slices, so a
// waiter wakes within about a millisecond of the clock passing its deadline.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t startMs = 1'700'000'000'000LL);
  int64_t NowMs() const override { return mNowMs.load(std::memory_order_acquire); }
  bool IsManual() const override { return true; }
  void Set(int64_t nowMs);
  void Advance(int64_t deltaMs);

 private:
  std::atomic<int64_t> mNowMs;
};

// The clock in use; the system clock unless a test installed another.
const Clock& GetClock();
// Installs `clock` (not owned; must outlive its use) or, with null, restores
// the system clock.
void SetClock(const Clock* clock);

// Installs a manual clock for the lifetime of the object (test helper).
class ScopedManualClock {
 public:
  explicit ScopedManualClock(int64_t startMs = 1'700'000'000'000LL) : mClock(startMs) { SetClock(&mClock); }
  ~ScopedManualClock() { SetClock(nullptr); }
  ScopedManualClock(const ScopedManualClock&) = delete;
  ScopedManualClock& operator=(const ScopedManualClock&) = delete;
  ManualClock& operator*() { return mClock; }
  ManualClock* operator->() { return &mClock; }

 private:
  ManualClock mClock;
};

}  // namespace QDataType
