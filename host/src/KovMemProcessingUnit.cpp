/*
 * Joins a name, a task list built from plain names and an optional queue into one unit. Each
 * getter nulls its output, asks its own failure hook and only then answers, adding a reference for
 * the caller to the list or queue it hands out.
 */
#include "KovHostKit/KovMemProcessingUnit.h"

#include "KovHostKit/KovAllocationFailure.h"

KovComPtr<KovMemProcessingUnit> KovMemProcessingUnit::Create(std::u16string name,
                                                              const std::vector<std::u16string>& tasks,
                                                              KovMemQueue* queue) {
  return KovComPtr<KovMemProcessingUnit>::Attach(
      new KovMemProcessingUnit(std::move(name), KovMemTaskList::Create(tasks), queue));
}

HRESULT KovMemProcessingUnit::get_Name(BSTR* pName) {
  if (!pName) return E_POINTER;
  *pName = nullptr;
  if (auto hr = mFailGetName.Check()) return *hr;
  return KovAllocationFailure::AllocateText(mName, pName);
}

HRESULT KovMemProcessingUnit::get_Tasks(ICZunTaskList** ppTasks) {
  if (!ppTasks) return E_POINTER;
  *ppTasks = nullptr;
  if (auto hr = mFailGetTasks.Check()) return *hr;
  mTasks->AddRef();
  *ppTasks = mTasks.Get();
  return S_OK;
}

HRESULT KovMemProcessingUnit::get_Queue(ICZunQueue** ppQueue) {
  if (!ppQueue) return E_POINTER;
  *ppQueue = nullptr;
  if (auto hr = mFailGetQueue.Check()) return *hr;
  // A unit without a queue is no error: S_FALSE passes a SUCCEEDED test, so callers must also
  // check the pointer for null.
  if (!mQueue) return S_FALSE;
  mQueue->AddRef();
  *ppQueue = mQueue.Get();
  return S_OK;
}
