/*
 * Serves a name and three optional thread counts under one mutex. The count getters share Read,
 * which checks the pointer, then the failure hook, then the value. Each setter replaces one value
 * and checks no relation between them, so a reader that calls several getters during a change may
 * combine old and new values.
 */
#include "KovHostKit/KovMemQueue.h"

#include "KovHostKit/KovAllocationFailure.h"

KovComPtr<KovMemQueue> KovMemQueue::Create(std::u16string name, std::optional<int32_t> minThreads,
                                           std::optional<int32_t> maxThreads, std::optional<int32_t> threads) {
  auto queue = KovComPtr<KovMemQueue>::Attach(new KovMemQueue);
  // No lock is needed yet, as no other thread can know the new object.
  queue->mName = std::move(name);
  queue->mMinThreads = minThreads;
  queue->mMaxThreads = maxThreads;
  queue->mThreads = threads;
  return queue;
}

HRESULT KovMemQueue::get_Name(BSTR* pName) {
  if (!pName) return E_POINTER;
  *pName = nullptr;
  if (auto hr = mFailAll.Check()) return *hr;
  std::lock_guard lock(mMutex);
  // The text is copied while locked, since SetName may replace the buffer of mName.
  return KovAllocationFailure::AllocateText(mName, pName);
}

// The field arrives by reference and is first read under the lock, which is why the getters may
// pass it without locking.
HRESULT KovMemQueue::Read(const std::optional<int32_t>& field, int32_t* pValue) {
  if (!pValue) return E_POINTER;
  if (auto hr = mFailAll.Check()) return *hr;
  std::lock_guard lock(mMutex);
  if (!field) return S_FALSE;
  *pValue = *field;
  return S_OK;
}

HRESULT KovMemQueue::get_MinThreads(int32_t* pValue) { return Read(mMinThreads, pValue); }
HRESULT KovMemQueue::get_MaxThreads(int32_t* pValue) { return Read(mMaxThreads, pValue); }
HRESULT KovMemQueue::get_Threads(int32_t* pValue) { return Read(mThreads, pValue); }

void KovMemQueue::SetName(std::u16string name) {
  std::lock_guard lock(mMutex);
  mName = std::move(name);
}
void KovMemQueue::SetMinThreads(std::optional<int32_t> value) {
  std::lock_guard lock(mMutex);
  mMinThreads = value;
}
void KovMemQueue::SetMaxThreads(std::optional<int32_t> value) {
  std::lock_guard lock(mMutex);
  mMaxThreads = value;
}
void KovMemQueue::SetThreads(std::optional<int32_t> value) {
  std::lock_guard lock(mMutex);
  mThreads = value;
}
