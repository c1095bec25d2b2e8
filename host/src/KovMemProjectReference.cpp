/*
 * Keeps a project's numeric settings in a map under a mutex. An id that was never set reads as 0
 * with S_OK, which a caller cannot tell from a stored 0.
 */
#include "KovHostKit/KovMemProjectReference.h"

KovComPtr<KovMemProjectReference> KovMemProjectReference::Create(int32_t id) {
  return KovComPtr<KovMemProjectReference>::Attach(new KovMemProjectReference(id));
}

HRESULT KovMemProjectReference::get_NumericProjectSetting(int32_t id, int32_t* pValue) {
  if (!pValue) return E_POINTER;
  if (auto hr = mFailSetting.Check(id)) return *hr;
  std::lock_guard lock(mMutex);
  auto it = mSettings.find(id);
  *pValue = it == mSettings.end() ? 0 : it->second;
  return S_OK;
}

void KovMemProjectReference::SetNumericProjectSetting(int32_t id, int32_t value) {
  std::lock_guard lock(mMutex);
  mSettings[id] = value;
}
