/*
 * Turns text into a BSTR, with one countdown for the whole process that can make a call answer
 * E_OUTOFMEMORY and null without allocating.
 */
#include "KovHostKit/KovAllocationFailure.h"

#include "QBase/CallCountdown.h"

namespace {
QBase::CallCountdown gFailAllocation;
}  // namespace

void KovAllocationFailure::Arm(int n, int count) { gFailAllocation.Arm(n, count); }

HRESULT KovAllocationFailure::AllocateText(const std::u16string& text, BSTR* pText) {
  if (gFailAllocation.Fires()) {
    *pText = nullptr;
    return E_OUTOFMEMORY;
  }
  *pText = SysAllocString(text);
  return *pText ? S_OK : E_OUTOFMEMORY;
}
