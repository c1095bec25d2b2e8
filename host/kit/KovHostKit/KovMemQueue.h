#pragma once
// KovMemQueue: an in-memory queue configuration (ICZunQueue) with a name and
// optional minimum, maximum and starting thread counts. A count that is not
// given is answered with S_FALSE and the output left untouched, so that a
// reader falls back to its defaults.
//
// Thread safety: any thread may read and change it; an internal mutex guards
// the values. Reference counted; Create hands out the creator's reference.

#include <mutex>
#include <optional>
#include <string>

#include "KovInterfaces/HostInterfaces.h"
#include "KovHostKit/KovInjectedFailure.h"

class KovMemQueue : public KovComObject<ICZunQueue> {
 public:
  static KovComPtr<KovMemQueue> Create(std::u16string name, std::optional<int32_t> minThreads = std::nullopt,
                                       std::optional<int32_t> maxThreads = std::nullopt,
                                       std::optional<int32_t> threads = std::nullopt);

  HRESULT get_Name(BSTR* pName) override;
  HRESULT get_MinThreads(int32_t* pValue) override;
  HRESULT get_MaxThreads(int32_t* pValue) override;
  HRESULT get_Threads(int32_t* pValue) override;

  void SetName(std::u16string name);
  void SetMinThreads(std::optional<int32_t> value);
  void SetMaxThreads(std::optional<int32_t> value);
  void SetThreads(std::optional<int32_t> value);
  // Every getter answers the armed result.
  KovInjectedFailure& FailAll() { return mFailAll; }

 private:
  KovMemQueue() = default;
  HRESULT Read(const std::optional<int32_t>& field, int32_t* pValue);

  KovInjectedFailure mFailAll;
  mutable std::mutex mMutex;  // guards the members below
  std::u16string mName;
  std::optional<int32_t> mMinThreads;
  std::optional<int32_t> mMaxThreads;
  std::optional<int32_t> mThreads;
};
