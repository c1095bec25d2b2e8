#pragma once
// KovJobTimeOutTask: the timer task that closes a job of a time-limited type
// when its time-out falls due. KovJobManager::Add schedules one per such job
// on the manager's timer, under the job's id.
//
// When it runs (on the timer's thread) it looks the job up in the manager;
// records the time-out on the job (error E_KOV_JOB_TIMED_OUT with the id and
// the time-out time) unless the job's time-out was extended; runs a copy of
// the manager's time-out job task to close the job; and, when the job is
// stuck in a task (close result 1), schedules a copy of itself one minute
// later, unless the job's entry was cancelled while it ran. A job whose
// time-out time or extension flag cannot be read is reported and left as it
// is (not closed, not retried). No exception
// leaves Run: each is reported (QKovJobExec::ReportCaughtException); one of
// the close task counts as a failed close. The job's reference is given back
// on every path.
//
// Ownership: reference counted (starting at 0), deleted with the last
// reference; the timer entries hold the references. The task owns its job
// task (a clone of the manager's prototype with the job attached) and
// deletes it with itself. It does not own the manager or the timer, which
// outlive every scheduled task (the manager stops the timer before it lets
// its members go).
//
// Thread safety: Run runs on the timer's thread only; Clone and the counts
// may be used from any thread.

#include <cstdint>
#include <memory>

#include "QCom/Com.h"
#include "QSynch/AtomicLong.h"
#include "jobs/KovTimerTask.h"

class KovJob;
class KovJobManager;
class KovJobTask;
class KovTimer;

class KovJobTimeOutTask final : public KovTimerTask {
 public:
  static constexpr int64_t kRetryDelayMs = 60000;
  static constexpr int kTimedOutCounter = 9;

  // Takes ownership of `jobTask` (which may be null: then the time-out is
  // recorded but no close task can run, and the run ends as a failed close).
  KovJobTimeOutTask(const QSynch::AtomicLong& jobId, KovJobManager* jobManager, KovJobTask* jobTask, KovTimer* timer);
  KovJobTimeOutTask(const KovJobTimeOutTask&) = delete;
  KovJobTimeOutTask& operator=(const KovJobTimeOutTask&) = delete;

  void Run() override;
  // A new task for the same job, with its own clone of the job task (or
  // none when that cannot be cloned).
  KovTimerTask* Clone() override;

  void IncrementReference() override;
  void DecrementReference() override;

  int32_t GetJobId() const { return mJobId.Get(); }

 private:
  ~KovJobTimeOutTask() override;
  // The part of Run that works on the found job; may throw.
  void TimeOut(KovJob* job);
  void LogUnreadableTimeOut(HRESULT hr) const;
  // A clone of mpJobTask, or null.
  std::unique_ptr<KovJobTask> CloneJobTask() const;

  // Set at construction.
  const QSynch::AtomicLong mJobId;
  KovJobManager* const mpJobManager;
  const std::unique_ptr<KovJobTask> mpJobTask;
  KovTimer* const mpTimer;
  // Atomic.
  QSynch::AtomicLong mRefCount{0};
};
