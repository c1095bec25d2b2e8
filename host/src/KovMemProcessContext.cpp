/*
 * Answers its name as a new BSTR; null is stored first, so an armed failure leaves no stale
 * pointer with the caller.
 */
#include "KovHostKit/KovMemProcessContext.h"

#include "KovHostKit/KovAllocationFailure.h"

KovComPtr<KovMemProcessContext> KovMemProcessContext::Create(std::u16string name) {
  return KovComPtr<KovMemProcessContext>::Attach(new KovMemProcessContext(std::move(name)));
}

HRESULT KovMemProcessContext::get_Name(BSTR* pName) {
  if (!pName) return E_POINTER;
  *pName = nullptr;
  if (auto hr = mFailGetName.Check()) return *hr;
  return KovAllocationFailure::AllocateText(mName, pName);
}
