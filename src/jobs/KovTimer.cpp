#include "jobs/KovTimer.h"

#include <utility>

namespace {
constexpr QSynch::EnumZunLockStackCategory kDataLockCategory = QSynch::LockCategory(-3);
constexpr QSynch::EnumZunLockStackCategory kStartStopLockCategory = QSynch::LockCategory(501);
}  // namespace

KovTimer::KovTimer(bool start)
    : mpDataLock(QSynch::CreateCriticalSection(kDataLockCategory)),
      mpStartStopLock(QSynch::CreateCriticalSection(kStartStopLockCategory)),
      mpWakeEvent(QSynch::CreateEvent(1)) {
  if (start) Start();
}

KovTimer::~KovTimer() {
  Stop();
  // Release the entries outside the lock: releasing an entry releases its
  // task, whose destructor belongs to the task's owner.
  Schedule released;
  {
    QSynch::SmartCSLock lock(*mpDataLock);
    mIndexById.clear();
    released.swap(mSchedule);
  }
}

void KovTimer::Start() {
  QSynch::SmartCSLock startStop(*mpStartStopLock);
  QSynch::SmartCSLock lock(*mpDataLock);
  if (mStarted) return;
  mStopRequested = false;
  mpThread = QSynch::SpawnThread(this, "kov-timer");
  mStarted = true;
}

void KovTimer::Stop() {
  QSynch::SmartCSLock startStop(*mpStartStopLock);
  std::unique_ptr<QSynch::Thread> thread;
  {
    QSynch::SmartCSLock lock(*mpDataLock);
    if (!mStarted) return;
    mStopRequested = true;
    mpWakeEvent->Set();
    thread = std::move(mpThread);
    mStarted = false;
  }
  thread.reset();  // waits for the thread to leave Run
}

bool KovTimer::Insert(KovTimerEntry* entry) {
  if (entry == nullptr) return false;
  KovRefPtr<KovTimerEntry> hold(entry);
  QSynch::SmartCSLock lock(*mpDataLock);
  auto [index, fresh] = mIndexById.try_emplace(entry->GetId());
  if (!fresh) return false;
  try {
    // A multimap places a new element after those with an equal key, so
    // equal due times keep their insertion order.
    index->second = mSchedule.emplace(entry->GetDueTime(), hold);
  } catch (...) {
    mIndexById.erase(index);
    throw;
  }
  if (mStarted && index->second == mSchedule.begin()) mpWakeEvent->Set();
  return true;
}

void KovTimer::CancelById(const QSynch::AtomicLong& id) {
  const int32_t key = id.Get();
  QSynch::SmartCSLock lock(*mpDataLock);
  if (mpFiringEntry != nullptr && mpFiringEntry->GetId() == key) mpFiringEntry = nullptr;
  auto index = mIndexById.find(key);
  if (index != mIndexById.end()) EraseLocked(index->second, true);
}

bool KovTimer::Reschedule(KovTimerEntry* entry) {
  KovRefPtr<KovTimerEntry> hold(entry);  // released here when not scheduled
  QSynch::SmartCSLock lock(*mpDataLock);
  if (mpFiringEntry == nullptr) return false;
  return Insert(entry);
}

void KovTimer::EraseLocked(Schedule::iterator it, bool wake) {
  if (wake && mStarted && it == mSchedule.begin()) mpWakeEvent->Set();
  mIndexById.erase(it->second->GetId());
  mSchedule.erase(it);
}

bool KovTimer::RemoveEntryLocked(KovTimerEntry* entry, bool wake) {
  auto index = mIndexById.find(entry->GetId());
  if (index == mIndexById.end() || index->second->second.Get() != entry) return false;
  EraseLocked(index->second, wake);
  return true;
}

void KovTimer::Run() {
  for (;;) {
    KovRefPtr<KovTimerEntry> next;
    {
      QSynch::SmartCSLock lock(*mpDataLock);
      if (mStopRequested) return;
      if (!mSchedule.empty()) next = mSchedule.begin()->second;
      // Reset under the lock under which the schedule was read: a change of
      // the schedule after this point sets the event again, so no wake-up
      // is lost.
      mpWakeEvent->Reset();
    }
    if (!next) {
      mpWakeEvent->Wait();
      continue;
    }

    // One reading of the clock, and a wait until an absolute deadline: a
    // relative limit would be measured again from a clock that may have
    // moved meanwhile and so end late (on a manual clock, never).
    const int64_t nowMs = QDataType::DateTime::NowUTC().GetUnixMs();
    const int64_t dueMs = next->GetDueTime().GetUnixMs();
    // A due time further away than the longest wait is waited for in
    // pieces; after each the remaining time is measured afresh.
    const bool piece = dueMs - nowMs > kLongestWaitMs;
    const int woken = mpWakeEvent->WaitUntil(piece ? nowMs + kLongestWaitMs : dueMs);
    if (piece || woken != 0) continue;  // not yet due, or the schedule changed: look again

    KovRefPtr<KovTimerTask> task;
    {
      QSynch::SmartCSLock lock(*mpDataLock);
      // The entry may have been cancelled between the end of the wait and
      // now; a cancelled entry never fires.
      if (!RemoveEntryLocked(next.Get(), false)) continue;
      mpFiringEntry = next.Get();
      task = KovRefPtr<KovTimerTask>(next->GetTask());
    }
    if (task) {
      try {
        task->Run();
      } catch (...) {
        // A task's failure must not end the timer's thread; the timer has
        // no log of its own, so the task is expected to report its faults.
      }
    }
    {
      QSynch::SmartCSLock lock(*mpDataLock);
      mpFiringEntry = nullptr;
    }
  }
}

bool KovTimer::IsStarted() const {
  QSynch::SmartCSLock lock(*mpDataLock);
  return mStarted;
}

bool KovTimer::IsScheduled(int32_t id) const {
  QSynch::SmartCSLock lock(*mpDataLock);
  return mIndexById.count(id) != 0;
}

size_t KovTimer::GetScheduledCount() const {
  QSynch::SmartCSLock lock(*mpDataLock);
  return mSchedule.size();
}

bool KovTimer::IsWakeSignalled() const { return mpWakeEvent->IsSet(); }
