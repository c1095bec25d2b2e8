/*
 * A minimal thread record: a copy carries over only the thread number, there is no next record,
 * and restarting the timing does nothing.
 */
#include "QThread/KovThreadInfo.h"

HRESULT KovThreadInfo::CopyThreadInfo(KovThreadInfo* other) {
  if (other == nullptr) return E_POINTER;
  SetThreadNumber(other->GetThreadNumber());
  return S_OK;
}

HRESULT KovThreadInfo::NextThreadInfo(KovThreadInfo** ppNext, int /*index*/) {
  if (ppNext == nullptr) return E_POINTER;
  *ppNext = nullptr;
  return S_FALSE;
}

HRESULT KovThreadInfo::Print(std::wostream& out) {
  out << L"KovThreadInfo";
  return S_OK;
}

HRESULT KovThreadInfo::RestartTiming() { return S_OK; }
