#pragma once
// KovMemDBRole: an in-memory database role (ICZunDBRole): an id, object
// information carrying its GUID, and an optional queue configuration
// (get_Queue gives S_FALSE and null when it has none).
//
// Thread safety: build it before handing it to readers; reads and the
// failure hooks are thread-safe afterwards, and SetQueue may be called from
// any thread. Reference counted; the role holds a reference on its object
// information and its queue.

#include <atomic>
#include <mutex>

#include "KovInterfaces/HostInterfaces.h"
#include "KovHostKit/KovInjectedFailure.h"
#include "KovHostKit/KovMemObjectInfo.h"
#include "KovHostKit/KovMemQueue.h"

class KovMemDBRole : public KovComObject<ICZunDBRole> {
 public:
  // `queue` may be null; a reference is taken.
  static KovComPtr<KovMemDBRole> Create(int32_t id, const GUID& guid, KovMemQueue* queue = nullptr);

  HRESULT get_Id(int32_t* pId) override;
  HRESULT QueryObjectInfo(ICZunObjectInfo** ppInfo) override;
  HRESULT get_Queue(ICZunQueue** ppQueue) override;

  int32_t GetId() const { return mId; }
  const GUID& GetGuid() const { return mGuid; }
  KovMemObjectInfo* GetObjectInfo() const { return mInfo.Get(); }
  KovComPtr<KovMemQueue> GetQueue() const;
  void SetQueue(KovMemQueue* queue);  // null removes it; a reference is taken
  // Makes QueryObjectInfo answer E_NOINTERFACE (a role without one).
  void SetOffersObjectInfo(bool offers) { mOffersInfo.store(offers); }
  KovInjectedFailure& FailQueryObjectInfo() { return mFailInfo; }
  KovInjectedFailure& FailGetQueue() { return mFailQueue; }

 private:
  KovMemDBRole(int32_t id, const GUID& guid, KovMemQueue* queue);

  const int32_t mId;
  const GUID mGuid;
  const KovComPtr<KovMemObjectInfo> mInfo;
  std::atomic<bool> mOffersInfo{true};
  KovInjectedFailure mFailInfo;
  KovInjectedFailure mFailQueue;
  mutable std::mutex mMutex;  // guards mQueue
  KovComPtr<KovMemQueue> mQueue;
};
