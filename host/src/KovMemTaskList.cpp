/*
 * Keeps tasks in the order added and serves them by 1-based index. A reported count changes only
 * what Count says: with two tasks and a reported 5, index 3 still gives E_INVALIDARG.
 */
#include "KovHostKit/KovMemTaskList.h"

namespace {
// Must equal the initial value of mReportedCount in the class, or a list without an override would
// report that value cut to 32 bits instead of its size.
constexpr int64_t kNoOverride = -1LL << 40;
}

KovComPtr<KovMemTaskList> KovMemTaskList::Create(const std::vector<std::u16string>& names) {
  auto list = KovComPtr<KovMemTaskList>::Attach(new KovMemTaskList);
  for (const auto& name : names) list->AddTask(name);
  return list;
}

HRESULT KovMemTaskList::Count(int32_t* pCount) {
  if (!pCount) return E_POINTER;
  if (auto hr = mFailCount.Check()) return *hr;
  const int64_t reported = mReportedCount.load();
  *pCount = reported == kNoOverride ? static_cast<int32_t>(mTasks.size()) : static_cast<int32_t>(reported);
  return S_OK;
}

HRESULT KovMemTaskList::ItemByIndex(int32_t index, ICZunTask** ppTask) {
  if (!ppTask) return E_POINTER;
  *ppTask = nullptr;
  // The index is the key, so one entry can be made to fail; this comes before the range check and
  // so also works for an index the list lacks.
  if (auto hr = mFailItem.Check(index)) return *hr;
  if (index < 1 || static_cast<size_t>(index) > mTasks.size()) return E_INVALIDARG;
  KovMemTask* task = mTasks[static_cast<size_t>(index - 1)].Get();
  task->AddRef();
  *ppTask = task;
  return S_OK;
}

KovMemTask* KovMemTaskList::AddTask(std::u16string name) {
  mTasks.push_back(KovMemTask::Create(std::move(name)));
  return mTasks.back().Get();
}

// Unlike ItemByIndex, this adds no reference and ignores the failure hook.
KovMemTask* KovMemTaskList::GetTask(int32_t index) {
  if (index < 1 || static_cast<size_t>(index) > mTasks.size()) return nullptr;
  return mTasks[static_cast<size_t>(index - 1)].Get();
}

void KovMemTaskList::SetReportedCount(std::optional<int32_t> count) {
  mReportedCount.store(count ? *count : kNoOverride);
}
