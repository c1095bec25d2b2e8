#pragma once
// KovMemTaskList: an in-memory task list (ICZunTaskList), 1-based.
//
// Thread safety: build it (AddTask) before handing it to readers; reads,
// failure hooks and the reported-count override are thread-safe afterwards.
// Reference counted; the list holds a reference on each task.

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "KovInterfaces/HostInterfaces.h"
#include "KovHostKit/KovInjectedFailure.h"
#include "KovHostKit/KovMemTask.h"

class KovMemTaskList : public KovComObject<ICZunTaskList> {
 public:
  static KovComPtr<KovMemTaskList> Create(const std::vector<std::u16string>& names = {});

  HRESULT Count(int32_t* pCount) override;
  // E_INVALIDARG for an index outside 1 to the number of tasks.
  HRESULT ItemByIndex(int32_t index, ICZunTask** ppTask) override;

  // The new task; owned by the list, valid while the list lives.
  KovMemTask* AddTask(std::u16string name);
  KovMemTask* GetTask(int32_t index);  // 1-based; null when absent
  // Makes Count report `count` whatever the list holds (none: the real size).
  void SetReportedCount(std::optional<int32_t> count);
  KovInjectedFailure& FailCount() { return mFailCount; }
  KovInjectedFailure& FailItemByIndex() { return mFailItem; }

 private:
  KovMemTaskList() = default;

  std::vector<KovComPtr<KovMemTask>> mTasks;
  std::atomic<int64_t> mReportedCount{-1LL << 40};  // the sentinel: none
  KovInjectedFailure mFailCount;
  KovInjectedFailure mFailItem;
};
