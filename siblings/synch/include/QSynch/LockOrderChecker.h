#pragma once
// LockOrderChecker: the lock-order check of test builds. Built when
// KOV_LOCK_ORDER_CHECK is 1 (the CMake option of the same name, on in the
// sanitizer presets); otherwise the lock classes make no call to it and this
// header declares nothing, so release builds carry no trace of it.
//
// Each thread keeps the locks it holds (identity, category, mode, depth).
// When a thread takes a lock while holding others, the checker records an
// edge held category -> taken category in one order graph for the whole
// process, with the call stack and thread where the edge was first seen.
// An edge that closes a cycle (A -> B here while B -> A, or B -> ... -> A,
// was seen before, on any thread) is an inversion: the checker builds a
// report with the stack here and the first-seen stack of every edge of the
// earlier order, and calls the report handler. Checks run before the lock's
// own wait, so an inversion that deadlocks at once is still reported. The
// default handler writes the report to stderr and aborts, which fails the
// test program; tests of the checker install one that records.
//
// How locks count:
// - Re-entry of a critical section this thread holds changes only its depth:
//   no edge, no report.
// - Read and write holds of a read/write lock count alike. A reader can
//   deadlock with a writer as two writers can (the reader waits for the
//   writer, the writer for the reader's other lock), and a waiting writer
//   blocks new readers, so two readers in opposite orders deadlock as soon
//   as a writer waits on either lock.
// - Taking a read/write lock that this thread already holds, in either mode,
//   is reported (kRecursive): the lock is not re-entrant.
// - Two different locks of one category held at once are reported
//   (kSameCategory): a category orders categories, not the locks within it.
//   The code holds at most one lock of a category at a time (one bucket lock
//   of the job hash table, one command queue lock, ...).
// - Nothing may be taken while a lock of the leaf category (-3) is held
//   (kUnderLeaf), except that lock again.
// - A successful standalone TryLock cannot wait, so it records no edge into
//   the tried lock; the lock then counts as held for what is taken under it.
//   A try that is one attempt of a spin ending in Lock (TryKind::
//   kSpinBeforeLock) is checked as Lock is.
// - Semaphores and events are not locks for the order: a wait on them has
//   no owner to order against, so they are not tracked.
// Each problem is reported once per pair of categories. A category is any
// int32 value; 0 (eLockCategoryNone) is a category like the others.
//
// Thread safety: every function may be called from any thread. The held
// locks are the calling thread's own; the order graph is guarded by the
// checker's own mutex, which a thread takes only for an edge it has not seen
// before (edges already in the graph are recognised with relaxed atomic
// reads, so the check adds no synchronisation that a race detector could
// mistake for the program's own). The handler is called without that mutex.

#ifndef KOV_LOCK_ORDER_CHECK
#define KOV_LOCK_ORDER_CHECK 0
#endif

#if KOV_LOCK_ORDER_CHECK

#include <cstdint>

#include "QSynch/LockCategory.h"
#include "QSynch/LockOrderReport.h"

namespace QSynch {

enum class LockMode : uint8_t { kExclusive, kShared };

class LockOrderChecker {
 public:
  using ReportHandler = void (*)(const LockOrderReport& report);

  // Before the calling thread waits for `lock`: checks the order against the
  // locks it holds, then counts `lock` as held. `reentrant` locks already
  // held only gain depth.
  static void OnLock(const void* lock, EnumZunLockStackCategory category, LockMode mode, bool reentrant);
  // After a successful try of `lock`. `checkOrder` false (a standalone try)
  // only counts the lock as held; true checks it as OnLock does.
  static void OnTryLocked(const void* lock, EnumZunLockStackCategory category, LockMode mode, bool reentrant,
                          bool checkOrder);
  // When the calling thread releases one hold of `lock`. A lock it does not
  // hold is ignored.
  static void OnUnlock(const void* lock);

  // Installs `handler` (null: the default, which writes the report to stderr
  // and aborts) and returns the one it replaces.
  static ReportHandler SetReportHandler(ReportHandler handler);
  // For tests of the checker: forgets every edge and every report made, so
  // that a test starts from an empty order. The calling thread's held locks,
  // and other threads', are kept.
  static void ForgetOrder();
  // True once the graph has the edge `held` -> `taken`.
  static bool HasEdge(EnumZunLockStackCategory held, EnumZunLockStackCategory taken);
  // The number of locks the calling thread holds (re-entries not counted).
  static int HeldCount();
};

}  // namespace QSynch

#endif  // KOV_LOCK_ORDER_CHECK
