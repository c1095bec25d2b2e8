/*
 * Serves units by 1-based index and can report a count that differs from its real size. The
 * override reaches only Count; lookups go by the units held, so a caller that loops up to an
 * inflated count meets E_INVALIDARG.
 */
#include "KovHostKit/KovMemProcessingUnits.h"

namespace {
// Lies far below the int32_t range, so no override, not even a negative one, can be taken for
// "none".
constexpr int64_t kNoOverride = -1LL << 40;
}

KovComPtr<KovMemProcessingUnits> KovMemProcessingUnits::Create() {
  return KovComPtr<KovMemProcessingUnits>::Attach(new KovMemProcessingUnits);
}

HRESULT KovMemProcessingUnits::Count(int32_t* pCount) {
  if (!pCount) return E_POINTER;
  if (auto hr = mFailCount.Check()) return *hr;
  const int64_t reported = mReportedCount.load();
  *pCount = reported == kNoOverride ? static_cast<int32_t>(mUnits.size()) : static_cast<int32_t>(reported);
  return S_OK;
}

HRESULT KovMemProcessingUnits::ItemByIndex(int32_t index, ICZunProcessingUnit** ppUnit) {
  if (!ppUnit) return E_POINTER;
  *ppUnit = nullptr;
  if (auto hr = mFailItem.Check(index)) return *hr;
  // Zero needs the first test: it is not above the size, and index - 1 would become a huge
  // position.
  if (index < 1 || static_cast<size_t>(index) > mUnits.size()) return E_INVALIDARG;
  KovMemProcessingUnit* unit = mUnits[static_cast<size_t>(index - 1)].Get();
  unit->AddRef();
  *ppUnit = unit;
  return S_OK;
}

void KovMemProcessingUnits::Add(KovMemProcessingUnit* unit) {
  if (unit) mUnits.emplace_back(unit);
}

// Zero-based, unlike ItemByIndex, and adds no reference.
KovMemProcessingUnit* KovMemProcessingUnits::Get(size_t position) const {
  return position < mUnits.size() ? mUnits[position].Get() : nullptr;
}

void KovMemProcessingUnits::SetReportedCount(std::optional<int32_t> count) {
  mReportedCount.store(count ? *count : kNoOverride);
}
