#pragma once
// KovJobManager: the registry of the server's live jobs.
//
// For each job the manager keeps the job in its hash table under the job's
// id (one reference), hands out job ids from the table's counter, and, for
// jobs of the time-limited types (1, 5 and 7), enforces the per-server job
// limit (server setting 0) and schedules a time-out on its timer. It answers
// lookups, counts, job lists, backup and restore requests and requests for
// display information.
//
// Calling order: constructor, Init, then any operation from any thread,
// then Destroy, then the destructor.
//
// Thread safety: the manager takes no lock of its own. The table's bucket
// locks, the timer's locks and the display controller's lock guard their
// own parts; the id counter is atomic. The time-out tasks run on the
// timer's thread, one at a time; the timer holds no lock while a task runs,
// so Add and Remove never wait for a running time-out.
//
// The job limit and the add are one step: the table reserves the job's
// place in its count only while the count is below the limit, so concurrent
// adds never pass it.
//
// A job's time-out is scheduled under its bucket lock together with the
// link, and cancelled under it together with the unlink (by the type of the
// job unlinked), so that adds and removes of one key on several threads
// leave a time-out scheduled exactly for a key that holds a job of a
// time-limited type. Reset is the exception: it leaves time-outs alone.
// Lock order: a bucket lock, then the timer's data lock, or the job's own
// lock: where the manager only reads a job (the project of a removed job,
// the user of each job for a list by user) it reads it under the bucket
// lock, held by the table's reference, instead of taking a reference.
//
// Ownership: the manager owns its table, its timer (and the time-out tasks
// scheduled on it), the time-out job task given to Init, and, once Init has
// made them, the display controller and its collection event. It does not
// own the PUManager or the thread manager. Every job pointer the manager
// hands out carries one reference for the caller, except those appended by
// Restore.

#include <cstdint>
#include <iosfwd>
#include <list>
#include <memory>

#include "QCom/Com.h"
#include "QDataType/DateTime.h"
#include "QDataType/TimeSpan.h"
#include "QSynch/AtomicLong.h"
#include "QSynch/Event.h"
#include "display/DisplayControllerOwner.h"
#include "frame/KovExport.h"
#include "jobs/KovTimer.h"
#include "metrics/KovJobManagerCounters.h"

class DisplayControllerBase;
template <class T>
class DisplayController;
class KovHashTable;
class KovJob;
class KovJobTask;
class KovThreadMgr;
class PUManager;
struct KovJobBrowsingInfo;
struct KovJobManagerMetrics;

class KOV_API KovJobManager : public DisplayControllerOwner {
 public:
  // The server setting that limits the number of jobs.
  static constexpr int kMaxJobsPerServerSetting = 0;

  // Makes the table (2^b buckets, b capped at 20) with `initialJobId` as
  // the last id handed out, and starts the timer's thread.
  KovJobManager(PUManager* puManager, uint32_t hashIndexBitCount, const QSynch::AtomicLong& initialJobId);
  ~KovJobManager() override;
  KovJobManager(const KovJobManager&) = delete;
  KovJobManager& operator=(const KovJobManager&) = delete;

  // Keeps the thread manager, makes the display controller (periodicity
  // 60000 ms, owner id 50) with its collection event, and takes ownership
  // of the time-out job task (the prototype of the task that closes a
  // timed-out job).
  void Init(KovThreadMgr* threadMgr, KovJobTask* timeOutJobTask);
  // Stops the timer's thread; scheduled time-outs stay unfired.
  void Destroy();

  // Job ids. Without a table each answers the value E_HANDLE.
  QSynch::AtomicLong GenerateNextJobId();
  QSynch::AtomicLong GetNextJobId();
  QSynch::AtomicLong UpdateNextJobId(const QSynch::AtomicLong& value);

  // Adds `job` under `id`: S_OK, S_FALSE (null job, no table, a failed
  // time-out read, or the id is present), or E_KOV_MAXJOBS_PER_SERVER_EXCEEDED.
  [[nodiscard]] HRESULT Add(KovJob* job, const QSynch::AtomicLong& id);
  // Adds `job` under its own id: the time-out read's own S_OK or S_FALSE,
  // its failure code, S_FALSE (null job, no table, id present), or
  // E_KOV_MAXJOBS_PER_SERVER_EXCEEDED.
  [[nodiscard]] HRESULT Add(KovJob* job);
  // The job with one reference for the caller, or null.
  [[nodiscard]] KovJob* Find(const QSynch::AtomicLong& id);
  // Cancels the job's time-out and drops the table's reference; true when
  // the job was there.
  bool Remove(const QSynch::AtomicLong& id);
  // Empties the table (scheduled time-outs are left alone); false without
  // a table.
  bool Reset();
  uint32_t GetJobsTotal();
  // Withdraws the scheduled time-out of the job, if any.
  void CancelTimerEntry(const QSynch::AtomicLong& id);

  // Job lists: new lists the caller owns, one reference on each job, in
  // bucket order and, within a bucket, newest first.
  std::list<KovJob*>* GetJobList();
  // The jobs whose user name equals `user` exactly (case-sensitive). A null
  // user matches no job.
  std::list<KovJob*>* GetJobListByUser(const char16_t* user);
  // The manager's part of a backup stream is empty.
  bool Backup(std::ostream& stream);
  // Appends the jobs of the table to `jobs`, without references: the
  // pointers stay valid only while the jobs stay in the table. Neither flag
  // is written.
  void Restore(std::istream& stream, bool& flag1, bool& flag2, std::list<KovJob*>& jobs);

  // Display information. Until Init has made the display controller, the
  // operations answer as for a missing controller: E_HANDLE, 0xFFFFFFFF,
  // null, and SetDisplayPeriodicity does nothing.
  //
  // The controller's owner operation: fills the controller's filling buffer
  // with one browsing record per job, in bucket order and, within a bucket,
  // newest first; the records are read outside the bucket locks.
  HRESULT CollectDisplayInfo(int* pCount) override;
  // The browsing records of all jobs, at most `maxAge` old: a new array the
  // caller deletes with delete[] (null when there are no jobs). The last
  // argument has no effect.
  [[nodiscard]] HRESULT GetDisplayInfo(KovJobBrowsingInfo** ppInfo, QDataType::TimeSpan maxAge, int* pCount,
                                       QDataType::DateTime* pLastUpdate, int unused);
  void SetDisplayPeriodicity(uint32_t milliseconds);
  uint32_t GetDisplayPeriodicity();
  DisplayControllerBase* GetDisplayController();

  static constexpr uint32_t kDisplayPeriodicityMs = 60000;
  static constexpr int kDisplayOwnerId = 50;

  // The timer that runs the time-outs (for diagnostics).
  KovTimer& GetTimer() { return mTimer; }
  // The manager's event counts (raised by its time-out tasks too).
  KovJobManagerCounters& GetCounters() { return mCounters; }
  // Live jobs, the limit and the event counts, for a metrics snapshot.
  HRESULT GetMetrics(KovJobManagerMetrics* pMetrics);

 private:
  static bool IsTimeLimited(int32_t type) { return type == 1 || type == 5 || type == 7; }
  // The per-server job limit, or -1 for none (negative or unreadable).
  static int32_t ReadJobLimit();
  // Adds a job of a time-limited type whose time-out time is `due`: the
  // limit and the add as one step, then the time-out. S_OK, S_FALSE when
  // the id is present, or E_KOV_MAXJOBS_PER_SERVER_EXCEEDED.
  HRESULT AddTimeLimited(KovJob* job, const QSynch::AtomicLong& id, const QDataType::DateTime& due);
  // The time-out entry of a job stored under `id`, not yet scheduled.
  KovRefPtr<KovTimerEntry> MakeTimeOut(KovJob* job, const QSynch::AtomicLong& id, const QDataType::DateTime& due);

  // Atomic counts; declared first so that they outlive the timer's tasks.
  KovJobManagerCounters mCounters;
  // Set at construction (the table is null only when it could not be made).
  std::unique_ptr<KovHashTable> mpHashTable;
  PUManager* const mpPUManager;
  // Set by Init, before any other thread uses the manager.
  KovThreadMgr* mpThreadMgr = nullptr;
  std::unique_ptr<DisplayController<KovJobBrowsingInfo>> mpDisplayController;
  std::unique_ptr<QSynch::Event> mpCollectionEvent;
  KovTimer mTimer;
  std::unique_ptr<KovJobTask> mpTimeOutJobTask;
};
