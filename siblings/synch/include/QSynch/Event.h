#pragma once
// A manual-reset event: once Set it stays signalled, letting every waiter
// pass, until Reset. Safe to use from any thread. Not a lock for the lock
// order: the lock-order check does not track events.
//
// Wait results: 1 signalled, 0 time limit reached. Limits are measured on the
// process clock (QDataType/Clock.h), so on a manual clock a wait ends when the
// clock is moved past its deadline.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "QSynch/LockCategory.h"

namespace QSynch {

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

class Event {
 public:
  explicit Event(bool signalled) : mSignalled(signalled) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;
  // Waits at most `limitMs` milliseconds (kInfinite: no limit).
  int Wait(uint32_t limitMs);
  int Wait() { return Wait(kInfinite); }
  // Waits until the process clock reaches `deadlineMs` (milliseconds since
  // 1970 UTC). A deadline computed from one reading of the clock does not
  // move when the clock moves before the wait starts, as a limit would.
  int WaitUntil(int64_t deadlineMs);

 private:
  mutable std::mutex mMutex;
  std::condition_variable mCv;
  bool mSignalled;
};

// Makes an event; a non-zero initial state makes it signalled.
std::unique_ptr<Event> CreateEvent(int initialState);

}  // namespace QSynch
