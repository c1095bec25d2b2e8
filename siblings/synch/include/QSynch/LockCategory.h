#pragma once
// Lock-stack categories. Every lock carries the category it was made with; the
// category names the lock's place in the lock order and is what a lock-order
// checker reads. The values are the ones the system passes; -3 marks locks that
// are leaves of the order (nothing is taken while they are held, except
// re-entrantly).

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
