#pragma once
// KovTimer: runs reference-counted tasks at due times on one thread of its
// own. The thread sleeps until the earliest scheduled entry falls due, then
// runs that entry's task; tasks run one at a time, in due-time order, entries
// with equal due times in the order they were inserted. The timer knows
// nothing of jobs: an entry is a due time, an id and a task.
//
// Rules of the schedule:
//  - at most one entry per id is scheduled; an insert for a scheduled id is
//    refused and the refused entry released;
//  - CancelById withdraws the scheduled entry of an id; when it names the
//    entry whose task is running, that task's re-arm (Reschedule) is dropped;
//  - the thread is woken only when the earliest entry changes (an insert
//    before it, the cancellation of it) or the timer stops; there is no
//    polling. Waits longer than the longest single wait are made in pieces.
//
// The schedule (KovTimerSchedule) keeps its entries in buckets by due time
// with an index by id, so inserting and cancelling cost the same with a
// handful or with a hundred thousand entries scheduled.
//
// Thread safety: Insert, CancelById, Reschedule, Start, Stop and the queries
// may be called from any thread. mpStartStopLock serialises Start and Stop
// and is always taken before mpDataLock; mpDataLock (re-entrant) guards the
// schedule and the state flags, and nothing else is locked while
// it is held. No timer lock is held while a task runs, so a running task may
// call Insert, CancelById and Reschedule; it must not call Stop.
//
// Lifetime: the timer is embedded in its owner; its own reference counting
// does nothing. The destructor stops the thread and then releases every
// entry still scheduled (and with it the entries' tasks).

#include <cstdint>
#include <memory>

#include "QDataType/DateTime.h"
#include "QSynch/AtomicLong.h"
#include "QSynch/CriticalSection.h"
#include "QSynch/Event.h"
#include "QSynch/Thread.h"
#include "jobs/KovRefPtr.h"
#include "jobs/KovTimerEntry.h"
#include "jobs/KovTimerSchedule.h"

class KovTimer final : public QSynch::Runnable {
 public:
  // The longest single wait of the thread, in milliseconds; a due time
  // further away is waited for in pieces.
  static constexpr int64_t kLongestWaitMs = 0xFFFFFFFELL;

  // Builds the timer; starts its thread when `start` is true.
  explicit KovTimer(bool start);
  ~KovTimer() override;
  KovTimer(const KovTimer&) = delete;
  KovTimer& operator=(const KovTimer&) = delete;

  // Starts the thread unless it runs.
  void Start() KOV_EXCLUDES(*mpDataLock);
  // Stops the thread and waits until it has left Run. Scheduled entries
  // stay scheduled (a later Start fires them).
  void Stop() KOV_EXCLUDES(*mpDataLock);

  // Schedules `entry` unless an entry with the same id is scheduled. Returns
  // true when it was scheduled. A refused entry goes with its last holder.
  bool Insert(KovTimerEntry* entry);
  // Withdraws the scheduled entry with this id, if any, and drops a re-arm
  // of the task of that id that is running now.
  void CancelById(const QSynch::AtomicLong& id);
  // For a running task: schedules its follow-up `entry` unless the firing
  // entry was cancelled while the task ran. Returns true when scheduled.
  bool Reschedule(KovTimerEntry* entry);

  // The thread body.
  void Run() override;
  void IncrementReference() override {}
  void DecrementReference() override {}

  // Queries for diagnostics and tests.
  bool IsStarted() const;
  bool IsScheduled(int32_t id) const;
  size_t GetScheduledCount() const;
  // True while a wake-up of the thread is pending (the wake event is set).
  bool IsWakeSignalled() const;

 private:
  // Withdraws `entry` itself (not merely an entry of its id); false when it
  // is no longer scheduled.
  bool RemoveEntryNoLock(KovTimerEntry* entry) KOV_REQUIRES(*mpDataLock);

  // Set at construction, never changed.
  const std::unique_ptr<QSynch::CriticalSection> mpDataLock;      // category -3, re-entrant
  const std::unique_ptr<QSynch::CriticalSection> mpStartStopLock;  // category 501
  const std::unique_ptr<QSynch::Event> mpWakeEvent;               // set to wake the thread

  // Guarded by mpDataLock.
  KovTimerSchedule mSchedule KOV_GUARDED_BY(*mpDataLock);
  bool mStopRequested KOV_GUARDED_BY(*mpDataLock) = false;
  bool mStarted KOV_GUARDED_BY(*mpDataLock) = false;
  KovTimerEntry* mpFiringEntry KOV_GUARDED_BY(*mpDataLock) = nullptr;  // reference held by the thread
  std::unique_ptr<QSynch::Thread> mpThread KOV_GUARDED_BY(*mpDataLock);
};
