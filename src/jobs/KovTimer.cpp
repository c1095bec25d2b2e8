#include "jobs/KovTimer.h"

#include <utility>
#include <vector>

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
  std::vector<KovRefPtr<KovTimerEntry>> released;
  {
    QSynch::SmartCSLock lock(*mpDataLock);
    released = mSchedule.TakeAll();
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
  // A new entry goes after those with an equal due time. Only a running
  // thread needs to hear that the first entry changed.
  bool first = false;
  if (!mSchedule.Insert(entry, mStarted ? &first : nullptr)) return false;
  if (first) mpWakeEvent->Set();
  return true;
}

void KovTimer::CancelById(const QSynch::AtomicLong& id) {
  const int32_t key = id.Get();
  QSynch::SmartCSLock lock(*mpDataLock);
  if (mpFiringEntry != nullptr && mpFiringEntry->GetId() == key) mpFiringEntry = nullptr;
  bool first = false;
  // The withdrawn entry is released under the lock, as it always was.
  KovRefPtr<KovTimerEntry> withdrawn = mSchedule.RemoveById(key, mStarted ? &first : nullptr);
  if (withdrawn && first) mpWakeEvent->Set();
}

bool KovTimer::Reschedule(KovTimerEntry* entry) {
  KovRefPtr<KovTimerEntry> hold(entry);  // released here when not scheduled
  QSynch::SmartCSLock lock(*mpDataLock);
  if (mpFiringEntry == nullptr) return false;
  return Insert(entry);
}

bool KovTimer::RemoveEntryNoLock(KovTimerEntry* entry) {
  // The caller holds its own reference on the entry.
  return static_cast<bool>(mSchedule.RemoveEntry(entry, nullptr));
}

void KovTimer::Run() {
  for (;;) {
    KovRefPtr<KovTimerEntry> next;
    {
      QSynch::SmartCSLock lock(*mpDataLock);
      if (mStopRequested) return;
      next = KovRefPtr<KovTimerEntry>(mSchedule.First());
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
      if (!RemoveEntryNoLock(next.Get())) continue;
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
  return mSchedule.Contains(id);
}

size_t KovTimer::GetScheduledCount() const {
  QSynch::SmartCSLock lock(*mpDataLock);
  return mSchedule.Size();
}

bool KovTimer::IsWakeSignalled() const { return mpWakeEvent->IsSet(); }
