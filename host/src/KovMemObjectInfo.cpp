/*
 * Answers one GUID; an armed failure returns before the output is written, so the caller's value
 * stays as it was.
 */
#include "KovHostKit/KovMemObjectInfo.h"

KovComPtr<KovMemObjectInfo> KovMemObjectInfo::Create(const GUID& guid) {
  return KovComPtr<KovMemObjectInfo>::Attach(new KovMemObjectInfo(guid));
}

HRESULT KovMemObjectInfo::get_Guid(GUID* pGuid) {
  if (!pGuid) return E_POINTER;
  if (auto hr = mFailGetGuid.Check()) return *hr;
  *pGuid = mGuid;
  return S_OK;
}
