#include "KovHostKit/KovMemProcessContext.h"

KovComPtr<KovMemProcessContext> KovMemProcessContext::Create(std::u16string name) {
  return KovComPtr<KovMemProcessContext>::Attach(new KovMemProcessContext(std::move(name)));
}

HRESULT KovMemProcessContext::get_Name(BSTR* pName) {
  if (!pName) return E_POINTER;
  *pName = SysAllocString(mName);
  return S_OK;
}
