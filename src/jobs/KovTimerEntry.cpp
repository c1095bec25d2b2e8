/*
 * Builds a timer entry and keeps its atomic reference count, whose fall to zero makes the entry
 * delete itself.
 */
#include "jobs/KovTimerEntry.h"

KovTimerEntry::KovTimerEntry(const QDataType::DateTime& dueTime, KovTimerTask* task, const QSynch::AtomicLong& id)
    : mDueTime(dueTime), mpTask(task), mId(id) {}

KovTimerEntry::~KovTimerEntry() = default;

void KovTimerEntry::IncrementReference() { ++mRefCount; }

void KovTimerEntry::DecrementReference() {
  if (--mRefCount == 0) delete this;
}
