/*
 * Answers a role's id, object info and queue. The getters that hand out an object null the output
 * before asking their failure hook, so a refused call leaves no stale pointer.
 */
#include "KovHostKit/KovMemDBRole.h"

KovMemDBRole::KovMemDBRole(int32_t id, const GUID& guid, KovMemQueue* queue)
    : mId(id), mGuid(guid), mInfo(KovMemObjectInfo::Create(guid)), mQueue(queue) {}

KovComPtr<KovMemDBRole> KovMemDBRole::Create(int32_t id, const GUID& guid, KovMemQueue* queue) {
  return KovComPtr<KovMemDBRole>::Attach(new KovMemDBRole(id, guid, queue));
}

HRESULT KovMemDBRole::get_Id(int32_t* pId) {
  if (!pId) return E_POINTER;
  *pId = mId;
  return S_OK;
}

HRESULT KovMemDBRole::QueryObjectInfo(ICZunObjectInfo** ppInfo) {
  if (!ppInfo) return E_POINTER;
  *ppInfo = nullptr;
  // The optional holds a value even for S_OK, so a hook armed as empty returns S_OK here with the
  // output still null.
  if (auto hr = mFailInfo.Check()) return *hr;
  if (!mOffersInfo.load()) return E_NOINTERFACE;
  mInfo->AddRef();
  *ppInfo = mInfo.Get();
  return S_OK;
}

HRESULT KovMemDBRole::get_Queue(ICZunQueue** ppQueue) {
  if (!ppQueue) return E_POINTER;
  *ppQueue = nullptr;
  if (auto hr = mFailQueue.Check()) return *hr;
  std::lock_guard lock(mMutex);
  if (!mQueue) return S_FALSE;
  // Counted under the lock, so that a concurrent SetQueue cannot drop the last reference before
  // the caller has its own.
  mQueue->AddRef();
  *ppQueue = mQueue.Get();
  return S_OK;
}

KovComPtr<KovMemQueue> KovMemDBRole::GetQueue() const {
  std::lock_guard lock(mMutex);
  return mQueue;
}

void KovMemDBRole::SetQueue(KovMemQueue* queue) {
  // Declared before the lock guard and so destroyed after it; in the other order the old queue's
  // release would run with the mutex held.
  KovComPtr<KovMemQueue> replacement(queue);
  std::lock_guard lock(mMutex);
  std::swap(mQueue, replacement);  // the old one is released after the lock
}
