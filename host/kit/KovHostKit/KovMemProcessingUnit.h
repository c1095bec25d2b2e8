#pragma once
// KovMemProcessingUnit: an in-memory processing unit (ICZunProcessingUnit):
// a name, a task list and an optional queue configuration. get_Queue gives
// S_FALSE and null when the unit has no queue.
//
// Thread safety: build it before handing it to readers; reads and the
// failure hooks are thread-safe afterwards. Reference counted; the unit
// holds a reference on its task list and queue.

#include <string>
#include <vector>

#include "KovInterfaces/HostInterfaces.h"
#include "KovHostKit/KovInjectedFailure.h"
#include "KovHostKit/KovMemQueue.h"
#include "KovHostKit/KovMemTaskList.h"

class KovMemProcessingUnit : public KovComObject<ICZunProcessingUnit> {
 public:
  // `queue` may be null; a reference is taken.
  static KovComPtr<KovMemProcessingUnit> Create(std::u16string name, const std::vector<std::u16string>& tasks,
                                                KovMemQueue* queue = nullptr);

  HRESULT get_Name(BSTR* pName) override;
  HRESULT get_Tasks(ICZunTaskList** ppTasks) override;
  HRESULT get_Queue(ICZunQueue** ppQueue) override;

  const std::u16string& GetName() const { return mName; }
  KovMemTaskList* GetTaskList() const { return mTasks.Get(); }
  KovMemQueue* GetQueue() const { return mQueue.Get(); }
  KovInjectedFailure& FailGetName() { return mFailGetName; }
  KovInjectedFailure& FailGetTasks() { return mFailGetTasks; }
  KovInjectedFailure& FailGetQueue() { return mFailGetQueue; }

 private:
  KovMemProcessingUnit(std::u16string name, KovComPtr<KovMemTaskList> tasks, KovMemQueue* queue)
      : mName(std::move(name)), mTasks(std::move(tasks)), mQueue(queue) {}

  const std::u16string mName;
  const KovComPtr<KovMemTaskList> mTasks;
  const KovComPtr<KovMemQueue> mQueue;
  KovInjectedFailure mFailGetName;
  KovInjectedFailure mFailGetTasks;
  KovInjectedFailure mFailGetQueue;
};
