#pragma once
// Lock-stack categories. Every lock carries the category it was made with; the
// category names the lock's place in the lock order and is what the lock-order
// check of test builds reads (LockOrderChecker.h). The values are the ones the
// system passes; -3 marks locks that are leaves of the order (nothing is taken
// while they are held, except re-entrantly), and the check enforces it.

#include <cstdint>

namespace QSynch {

enum EnumZunLockStackCategory : int32_t {
  eLockCategoryLeaf = -3,
  eLockCategoryNone = 0,
};

inline constexpr EnumZunLockStackCategory LockCategory(int32_t value) {
  return static_cast<EnumZunLockStackCategory>(value);
}

}  // namespace QSynch
