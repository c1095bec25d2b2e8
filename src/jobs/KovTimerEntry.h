#pragma once
// KovTimerEntry: one scheduled run of a KovTimerTask: a due time (UTC), the
// task, and an id (for the job manager's time-outs, the job id). A KovTimer
// schedules at most one entry per id.
//
// Ownership: reference counted, starting at 0; the schedule, the timer
// thread and local holders (KovRefPtr) each hold a reference, and the entry
// deletes itself with the last one. The entry holds one reference on its
// task for its whole life.
//
// Thread safety: the due time, task and id are fixed at construction and may
// be read from any thread; the count is atomic.

#include <cstdint>

#include "QDataType/DateTime.h"
#include "QSynch/AtomicLong.h"
#include "QSynch/Thread.h"
#include "jobs/KovRefPtr.h"
#include "jobs/KovTimerTask.h"

class KovTimerEntry final : public QSynch::RefCounted {
 public:
  // Takes one reference on `task` (which may be null: such an entry fires
  // without running anything).
  KovTimerEntry(const QDataType::DateTime& dueTime, KovTimerTask* task, const QSynch::AtomicLong& id);
  KovTimerEntry(const KovTimerEntry&) = delete;
  KovTimerEntry& operator=(const KovTimerEntry&) = delete;

  void IncrementReference() override;
  void DecrementReference() override;

  const QDataType::DateTime& GetDueTime() const { return mDueTime; }
  KovTimerTask* GetTask() const { return mpTask.Get(); }
  int32_t GetId() const { return mId.Get(); }

 private:
  ~KovTimerEntry() override;

  QSynch::AtomicLong mRefCount{0};
  const QDataType::DateTime mDueTime;
  KovRefPtr<KovTimerTask> mpTask;
  const QSynch::AtomicLong mId;
};
