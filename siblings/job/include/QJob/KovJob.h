#pragma once
// KovJob: a multi-step request, reference counted. A host builds a job from a
// plan: its steps as job-task ids, the error step it moves to once an error
// is recorded, its type, project, user, process context, time-out time and
// extension flag.
//
// Steps: GetCurrentStepIdToRun reports the id of the step to run next; a PU
// worker calls CompleteStep after running it, which moves the job on. Once an
// error is recorded (through a KovJobError builder, or a failed step result),
// the job reports its error step next, once; after the error step completes
// it reports 0 whatever else is recorded. A job with no step left reports 0.
// An error recorded while the error step is already due does not add a second
// error step; when kMaxErrorsWhileErrorStepDue such errors pile up before the
// error step has run (the error step cannot even be routed), the job gives up
// its error step and reports 0, so that a caller re-routing on every error
// cannot loop for ever.
//
// Lifetime: Create hands out one reference; the job deletes itself when the
// last reference goes (Release), releasing its process context.
//
// Thread safety: every operation may be called from any thread. A job moves
// between threads on every step and each step reads it several times, so
// the reads of the routing path take no lock: the project, user and process
// context are fixed at creation, the status and the running flag are
// atomics, and the current step is an atomic copy that every change of the
// step state (made under the internal mutex) republishes. The mutex guards
// the step state itself, the errors, the steps run, the time-out extension
// and the finish time. The running flag (SetRunning) is what keeps two
// threads from routing the same job at once; the job itself does not.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KovInterfaces/HostInterfaces.h"
#include "QDataType/DateTime.h"
#include "QJob/KovJobBrowsingInfo.h"
#include "QJob/KovJobError.h"
#include "QSynch/AtomicLong.h"
#include "QSynch/Mutex.h"

struct KovJobPlan {
  std::vector<int32_t> steps;  // job-task ids, in order
  int32_t errorStep = 10;      // step reported once an error is recorded
  int32_t type = 0;            // 1, 5 and 7 are the time-limited types
  int32_t projectId = 0;
  std::u16string user;
  ICZunProcessContext* context = nullptr;  // the job takes its own reference
  QDataType::DateTime timeOutTime;
  bool timeoutExtended = false;
  // Faults for tests of the job's callers: when set, GetTimeOutTime (which
  // still writes the time) and GetUser answer this result instead (see also
  // KovJob::SetOperationFault).
  std::optional<HRESULT> timeOutTimeResult;
  std::optional<HRESULT> userResult;
};

class KovJob {
 public:
  // A new job with one reference for the caller.
  static KovJob* Create(int32_t id, const KovJobPlan& plan);
  // A fault for tests of the job's callers: the n-th Create from now (1 =
  // the next; `count` calls from there, negative: every one) throws
  // std::bad_alloc, as an allocation that fails would; 0 turns it off.
  static void FailCreationAt(int n, int count = 1);

  uint32_t AddRef();
  uint32_t Release();
  uint32_t GetRefCount() const { return mRefs.load(); }
  // A fault for tests of the job's callers: while armed, AddRef and Release
  // throw (a QBase::Message or an int) without changing the count; or, with
  // kWaitAddRef, AddRef waits (Release does not) until the fault is set to
  // another value, and then takes its reference. A waiting AddRef first
  // calls the wait hook on its own thread.
  enum class ReferenceFault { kNone, kThrowMessage, kThrowInteger, kWaitAddRef };
  void SetReferenceFault(ReferenceFault fault);
  // Set before arming kWaitAddRef; called by each AddRef that starts to wait.
  void SetReferenceWaitHook(std::function<void()> hook);
  // True once `count` AddRef calls have started to wait (since the job was
  // made); false after `limit`.
  bool WaitForReferenceWaits(int count, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Faults for tests of the job's callers. While an operation's fault is
  // set, the operation answers the fault's result and does nothing else:
  // its outputs stay as the caller gave them. A failure code makes the call
  // fail; S_OK or S_FALSE make it a success that yields nothing. Only the
  // next `calls` calls answer the fault (negative: every call until it is
  // cleared).
  enum class Operation {
    kGetStatus,
    kSetStatus,
    kSetRunning,
    kGetCurrentStepIdToRun,
    kGetProjectId,
    kGetUser,
    kGetProcessContext,
    kGetTimeOutTime,
    kGetTimeoutExtended,
    kSetJobFinishTime,
    kGetJobBrowsingInfo,
    kCount
  };
  void SetOperationFault(Operation operation, HRESULT result, int calls = -1);
  void ClearOperationFault(Operation operation);
  // Jobs made by Create and not yet freed, in the whole process; a host
  // reads it after shut-down to see that no job leaked.
  static int64_t GetLiveCount();

  QSynch::AtomicLong& GetJobId() { return mJobId; }
  int32_t GetId() const { return mJobId.Get(); }
  void SetId(int32_t id) { mJobId = id; }
  int32_t GetType() const { return mType; }

  HRESULT GetStatus(int32_t* pStatus);
  HRESULT SetStatus(int32_t status, int32_t* pPrevious);
  HRESULT SetRunning(bool running, bool* pPrevious);
  bool IsRunning() const;
  // First output: the job-task id of the step to run next (0: none left).
  // The second output is not used and may be null.
  HRESULT GetCurrentStepIdToRun(int32_t* pStepId, int32_t* pUnused);
  // Moves the job past the step it reports now; a failed step result
  // records an error (code `stepResult`), so the error step comes next.
  // S_FALSE when no step was left.
  HRESULT CompleteStep(HRESULT stepResult);
  // Moves the job past step `stepId`, the step a worker read before running
  // it. Unlike the form above this is right also when an error was recorded
  // while the step ran (the error step is then still to come). S_FALSE when
  // `stepId` is not the job's current plan step or due error step.
  HRESULT CompleteStep(int32_t stepId, HRESULT stepResult);
  HRESULT GetProjectId(int32_t* pProjectId);
  HRESULT GetUser(std::u16string& user);
  // One reference for the caller, who releases it; null context: S_FALSE.
  HRESULT GetProcessContext(ICZunProcessContext** ppContext);
  // 0 with the time written for a time-limited job, 1 with the time written
  // for any other job.
  HRESULT GetTimeOutTime(QDataType::DateTime* pTime);
  HRESULT GetTimeoutExtended(bool* pExtended);
  void SetTimeoutExtended(bool extended);
  HRESULT SetJobFinishTime(QDataType::DateTime& time);
  bool GetJobFinishTime(QDataType::DateTime* pTime) const;  // false while unset
  HRESULT GetJobBrowsingInfo(KovJobBrowsingInfo* pInfo);

  std::shared_ptr<KovJobError> GetJobErrorBuilder(HRESULT code);
  // Called by KovJobError when its last reference goes.
  void RecordError(KovJobErrorRecord record);
  std::vector<KovJobErrorRecord> GetErrors() const;
  // Step ids run so far (CompleteStep calls), in order.
  std::vector<int32_t> GetStepsRun() const;

  // The wide name of a job type: "Report" (1), "Document" (5), "Cube" (7),
  // "Type<N>" for the others. The text lives as long as the process.
  static const char16_t* ConvertIDToName(int32_t type);

  // See the class comment.
  static constexpr int kMaxErrorsWhileErrorStepDue = 8;

 private:
  int32_t CurrentStepNoLock() const KOV_REQUIRES(mMutex);
  // With mMutex held, after any change of the step state.
  void PublishStepNoLock() KOV_REQUIRES(mMutex) {
    mCurrentStep.store(CurrentStepNoLock(), std::memory_order_release);
  }
  void RecordErrorNoLock(KovJobErrorRecord record) KOV_REQUIRES(mMutex);
  void AddStepRunNoLock(int32_t step) KOV_REQUIRES(mMutex);
  // The armed fault of `operation`, counted as one call; none when unarmed.
  std::optional<HRESULT> TakeFaultNoLock(Operation operation) KOV_REQUIRES(mMutex);
  // The same for the reads that take no lock: one load while no fault was
  // ever armed on this job, the lock and TakeFaultNoLock after.
  std::optional<HRESULT> TakeFault(Operation operation) KOV_EXCLUDES(mMutex);
  void WaitInAddRef();

  KovJob(int32_t id, const KovJobPlan& plan);
  ~KovJob();

  // Set at creation and never changed (but for SetId): read without the
  // lock. Kept apart from the lines written on every step, so that the
  // threads a job passes through keep their copies of these.
  QSynch::AtomicLong mJobId;
  const int32_t mType;
  std::atomic<ReferenceFault> mReferenceFault{ReferenceFault::kNone};
  std::mutex mReferenceWaitMutex;  // guards the two members below, pairs mReferenceWaitCv
  std::function<void()> mReferenceWaitHook;
  int mReferenceWaits = 0;
  std::condition_variable mReferenceWaitCv;
  const std::optional<HRESULT> mTimeOutTimeResult;
  const std::optional<HRESULT> mUserResult;
  const int32_t mProjectId;
  const std::u16string mUser;
  ICZunProcessContext* const mpContext;  // one reference held, or null
  const QDataType::DateTime mCreateTime;
  const QDataType::DateTime mTimeOutTime;
  const std::vector<int32_t> mSteps;
  const int32_t mErrorStep;

  // Written on every step, together: the references (the PU's reference
  // comes and goes with each step), the atomics and the step state. (Not
  // aligned to a line of its own: an over-aligned job would need the
  // allocator's slow aligned path each time a job is made.)
  std::atomic<uint32_t> mRefs{1};
  std::atomic<int32_t> mStatus{0};
  std::atomic<bool> mRunning{false};
  // Set (under mMutex) by the first SetOperationFault and never cleared.
  std::atomic<bool> mFaultsArmed{false};
  // The step CurrentStepNoLock gives, republished under mMutex on every
  // change of the step state.
  std::atomic<int32_t> mCurrentStep{0};
  mutable QSynch::Mutex mMutex;  // guards every member below
  size_t mNextStep KOV_GUARDED_BY(mMutex) = 0;
  bool mErrorPending KOV_GUARDED_BY(mMutex) = false;   // an error was recorded, its step not yet run
  bool mErrorStepDone KOV_GUARDED_BY(mMutex) = false;  // the error step ran (or was given up)
  int mErrorsWhileDue KOV_GUARDED_BY(mMutex) = 0;      // errors recorded while mErrorPending
  // The steps run (GetStepsRun): the first kStepsRunHere in the job itself,
  // on the line written with each step, the others beyond.
  static constexpr size_t kStepsRunHere = 12;
  uint32_t mStepsRunCount KOV_GUARDED_BY(mMutex) = 0;
  std::array<int32_t, kStepsRunHere> mStepsRunHere KOV_GUARDED_BY(mMutex){};
  std::vector<int32_t> mStepsRunBeyond KOV_GUARDED_BY(mMutex);
  bool mTimeoutExtended KOV_GUARDED_BY(mMutex);
  bool mHasFinishTime KOV_GUARDED_BY(mMutex) = false;
  QDataType::DateTime mFinishTime KOV_GUARDED_BY(mMutex);
  std::vector<KovJobErrorRecord> mErrors KOV_GUARDED_BY(mMutex);
  struct OperationFault {
    bool armed = false;
    HRESULT result = S_OK;
    int calls = -1;
  };
  std::array<OperationFault, static_cast<size_t>(Operation::kCount)> mOperationFaults KOV_GUARDED_BY(mMutex){};
};
