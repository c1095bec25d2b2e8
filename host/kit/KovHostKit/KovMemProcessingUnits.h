#pragma once
// KovMemProcessingUnits: the in-memory collection of processing units
// (ICZunProcessingUnits), 1-based, in the order they were added.
//
// Thread safety: build it before handing it to readers; reads, failure hooks
// and the reported-count override are thread-safe afterwards. Reference
// counted; the collection holds a reference on each unit.

#include <atomic>
#include <optional>
#include <vector>

#include "KovInterfaces/HostInterfaces.h"
#include "KovHostKit/KovInjectedFailure.h"
#include "KovHostKit/KovMemProcessingUnit.h"

class KovMemProcessingUnits : public KovComObject<ICZunProcessingUnits> {
 public:
  static KovComPtr<KovMemProcessingUnits> Create();

  HRESULT Count(int32_t* pCount) override;
  // E_INVALIDARG for an index outside 1 to the number of units.
  HRESULT ItemByIndex(int32_t index, ICZunProcessingUnit** ppUnit) override;

  void Add(KovMemProcessingUnit* unit);  // a reference is taken
  size_t Size() const { return mUnits.size(); }
  KovMemProcessingUnit* Get(size_t position) const;  // 0-based; null when absent
  // Makes Count report `count` whatever the collection holds.
  void SetReportedCount(std::optional<int32_t> count);
  KovInjectedFailure& FailCount() { return mFailCount; }
  KovInjectedFailure& FailItemByIndex() { return mFailItem; }

 private:
  KovMemProcessingUnits() = default;

  std::vector<KovComPtr<KovMemProcessingUnit>> mUnits;
  std::atomic<int64_t> mReportedCount{-1LL << 40};  // the sentinel: none
  KovInjectedFailure mFailCount;
  KovInjectedFailure mFailItem;
};
