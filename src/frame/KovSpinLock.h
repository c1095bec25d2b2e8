#pragma once
// The spin lock of the module's static records: a 32-bit word that is 0 when
// free and 0x12345678 while held. Acquire yields the processor between tries.
// Usable in zero-initialised static storage (constant-initialised).

#include <atomic>
#include <cstdint>

#include "QSynch/ThreadAnnotations.h"

namespace QKovJobExec {

class KOV_CAPABILITY("mutex") KovSpinLock {
 public:
  static constexpr uint32_t kHeld = 0x12345678u;
  constexpr KovSpinLock() = default;
  void Acquire() KOV_ACQUIRE();
  void Release() KOV_RELEASE() { mWord.exchange(0, std::memory_order_release); }
  // Tells the analysis that the calling thread holds the lock, where it
  // cannot see the holding; checks nothing at run time.
  void AssertHeld() const KOV_ASSERT_CAPABILITY(this) {}

 private:
  std::atomic<uint32_t> mWord{0};
};

class KOV_SCOPED_CAPABILITY KovSpinGuard {
 public:
  explicit KovSpinGuard(KovSpinLock& l) KOV_ACQUIRE(l) : mLock(l) { mLock.Acquire(); }
  ~KovSpinGuard() KOV_RELEASE() { mLock.Release(); }
  KovSpinGuard(const KovSpinGuard&) = delete;
  KovSpinGuard& operator=(const KovSpinGuard&) = delete;

 private:
  KovSpinLock& mLock;
};

}  // namespace QKovJobExec
