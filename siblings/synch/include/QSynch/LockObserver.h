#pragma once
// A hook for tests that watch which locks each thread holds. While an
// observer is installed, every critical section and read/write lock reports
// on the thread that takes it each acquisition (right after it) and each
// release (right before it), with the lock's address and category. A
// re-entrant acquisition of a critical section is reported like the first;
// read and write acquisitions of a read/write lock alike (the flag tells
// them apart). A failed TryLock reports nothing.
//
// Thread safety: the observer is called concurrently from every thread that
// takes a lock, with that lock held (after an acquisition) or about to be
// released; it must be fast, must not block and must take none of these
// locks. Install it before the threads to watch take locks and remove it
// (null) after they are done: a thread between an acquisition and its release
// while the observer changes reports only one of the two. An uninstalled
// observer costs each lock operation one atomic load.

#include <atomic>

#include "QSynch/LockCategory.h"

namespace QSynch {

enum class LockEvent { kAcquired, kAcquiredShared, kReleased };
using LockObserver = void (*)(const void* lock, EnumZunLockStackCategory category, LockEvent event);

// Null removes the observer.
void SetLockObserver(LockObserver observer);

namespace detail {
extern std::atomic<LockObserver> gLockObserver;
inline void ReportLock(const void* lock, EnumZunLockStackCategory category, LockEvent event) {
  if (const LockObserver observer = gLockObserver.load(std::memory_order_acquire)) observer(lock, category, event);
}
}  // namespace detail

}  // namespace QSynch
