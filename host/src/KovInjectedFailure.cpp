/*
 * Holds one armed result for a host object: arming stores it under the mutex and then sets an
 * atomic flag, which Check reads first so that a disarmed hook costs no lock.
 */
#include "KovHostKit/KovInjectedFailure.h"

#include "QBase/CallCountdown.h"

void KovInjectedFailure::Arm(HRESULT result, std::optional<int32_t> key) { Set(result, false, key); }

void KovInjectedFailure::ArmEmpty(std::optional<int32_t> key) { Set(S_OK, true, key); }

void KovInjectedFailure::Set(HRESULT result, bool empty, std::optional<int32_t> key) {
  std::lock_guard lock(mMutex);
  mResult = result;
  mEmpty = empty;
  mKey = key;
  // S_OK without the empty flag disarms the hook.
  mArmed.store(result != S_OK || empty, std::memory_order_release);
}

std::optional<HRESULT> KovInjectedFailure::Check(int32_t key) const {
  // Disarmed: the common case of every call into a host object.
  if (!mArmed.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(mMutex);
  // Tested again under the lock, since another thread may have disarmed the hook after the flag
  // was read.
  if (mResult == S_OK && !mEmpty) return std::nullopt;
  if (mKey && *mKey != key) return std::nullopt;
  QBase::CountInjectedFault();
  return mResult;
}
