#pragma once
// What the lock-order checker hands to its report handler when a lock is
// taken against the order it has seen (see LockOrderChecker.h).

#include <cstdint>
#include <string>
#include <vector>

namespace QSynch {

enum class LockOrderProblem : uint8_t {
  // `taken` is taken while `held` is held, and the run has already taken
  // `held` while holding `taken`, directly or through other categories:
  // threads on the two paths can deadlock.
  kInversion,
  // A second lock of `held`'s category is taken while one is held. A
  // category gives its locks no order among themselves, so two threads can
  // take two of them in opposite orders.
  kSameCategory,
  // A lock is taken while a lock of the leaf category (-3) is held.
  kUnderLeaf,
  // A read/write lock that this thread already holds is taken again. It is
  // not re-entrant: the second take waits behind a waiting writer (or, for a
  // write, behind itself) for ever.
  kRecursive,
};

struct LockOrderReport {
  LockOrderProblem problem = LockOrderProblem::kInversion;
  int32_t heldCategory = 0;   // the category of the lock held
  int32_t takenCategory = 0;  // the category of the lock being taken
  // For an inversion, the categories of the order seen before, from `taken`
  // to `held` (the cycle closes with the new edge held -> taken); for the
  // other problems, {held, taken}.
  std::vector<int32_t> cycle;
  // The whole report: what was taken under what, on which thread, the locks
  // held, the call stack here and, for an inversion, the call stack where
  // each edge of the earlier order was first seen.
  std::string text;
};

}  // namespace QSynch
