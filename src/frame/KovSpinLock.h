#pragma once
// The spin lock of the module's static records: a 32-bit word that is 0 when
// free and 0x12345678 while held. Acquire yields the processor between tries.
// Usable in zero-initialised static storage (constant-initialised).

#include <atomic>
#include <cstdint>

namespace QKovJobExec {

class KovSpinLock {
 public:
  static constexpr uint32_t kHeld = 0x12345678u;
  constexpr KovSpinLock() = default;
  void Acquire();
  void Release() { mWord.exchange(0, std::memory_order_release); }

 private:
  std::atomic<uint32_t> mWord{0};
};

class KovSpinGuard {
 public:
  explicit KovSpinGuard(KovSpinLock& l) : mLock(l) { mLock.Acquire(); }
  ~KovSpinGuard() { mLock.Release(); }
  KovSpinGuard(const KovSpinGuard&) = delete;
  KovSpinGuard& operator=(const KovSpinGuard&) = delete;

 private:
  KovSpinLock& mLock;
};

}  // namespace QKovJobExec
