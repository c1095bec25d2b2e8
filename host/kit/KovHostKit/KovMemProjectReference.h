#pragma once
// KovMemProjectReference: an in-memory project (ICZunProjectReference) with
// an id and numeric project settings. A setting that was never set reads as
// 0 with S_OK (a project without a value for it).
//
// Thread safety: any thread may read and change it; an internal mutex guards
// the settings. Reference counted; Create hands out the creator's reference.

#include <map>
#include <mutex>

#include "KovInterfaces/HostInterfaces.h"
#include "KovHostKit/KovInjectedFailure.h"

class KovMemProjectReference : public KovComObject<ICZunProjectReference> {
 public:
  static KovComPtr<KovMemProjectReference> Create(int32_t id);

  HRESULT get_NumericProjectSetting(int32_t id, int32_t* pValue) override;

  int32_t GetId() const { return mId; }
  void SetNumericProjectSetting(int32_t id, int32_t value);
  // Keyed by setting id.
  KovInjectedFailure& FailSetting() { return mFailSetting; }

 private:
  explicit KovMemProjectReference(int32_t id) : mId(id) {}

  const int32_t mId;
  KovInjectedFailure mFailSetting;
  mutable std::mutex mMutex;  // guards mSettings
  std::map<int32_t, int32_t> mSettings;
};
