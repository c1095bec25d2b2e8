#include "KovHostKit/KovInjectedFailure.h"

void KovInjectedFailure::Arm(HRESULT result, std::optional<int32_t> key) {
  std::lock_guard lock(mMutex);
  mResult = result;
  mKey = key;
}

std::optional<HRESULT> KovInjectedFailure::Check(int32_t key) const {
  std::lock_guard lock(mMutex);
  if (mResult == S_OK) return std::nullopt;
  if (mKey && *mKey != key) return std::nullopt;
  return mResult;
}
