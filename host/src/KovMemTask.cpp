/*
 * Answers a task's fixed name as a new BSTR, with null stored first in case the failure hook
 * refuses the call.
 */
#include "KovHostKit/KovMemTask.h"

#include "KovHostKit/KovAllocationFailure.h"

KovComPtr<KovMemTask> KovMemTask::Create(std::u16string name) {
  return KovComPtr<KovMemTask>::Attach(new KovMemTask(std::move(name)));
}

HRESULT KovMemTask::get_Name(BSTR* pName) {
  if (!pName) return E_POINTER;
  *pName = nullptr;
  if (auto hr = mFailGetName.Check()) return *hr;
  return KovAllocationFailure::AllocateText(mName, pName);
}
