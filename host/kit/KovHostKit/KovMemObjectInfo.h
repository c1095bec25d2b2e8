#pragma once
// KovMemObjectInfo: the in-memory object information (ICZunObjectInfo) of a
// configuration object: its GUID.
//
// Thread safety: immutable after construction; the failure hook is
// thread-safe. Reference counted; Create hands out the creator's reference.

#include "KovInterfaces/HostInterfaces.h"
#include "KovHostKit/KovInjectedFailure.h"

class KovMemObjectInfo : public KovComObject<ICZunObjectInfo> {
 public:
  static KovComPtr<KovMemObjectInfo> Create(const GUID& guid);

  HRESULT get_Guid(GUID* pGuid) override;
  KovInjectedFailure& FailGetGuid() { return mFailGetGuid; }

 private:
  explicit KovMemObjectInfo(const GUID& guid) : mGuid(guid) {}

  const GUID mGuid;
  KovInjectedFailure mFailGetGuid;
};
