/*
 * Walks a reference-counted job through its plan's steps in order, turning to one error step once
 * an error is recorded. Completing a step or recording an error changes the step state under
 * mMutex and publishes the resulting step, which GetCurrentStepIdToRun reads without the lock.
 * Outside the constructor, methods named NoLock expect the caller to hold mMutex. Many calls first
 * ask for an injected fault and, if one is armed, return its result before doing any work.
 */
#include "QJob/KovJob.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <new>

#include "QBase/CallCountdown.h"
#include "QBase/Message.h"

namespace {

bool IsTimeLimitedType(int32_t type) { return type == 1 || type == 5 || type == 7; }

void ThrowReferenceFault(KovJob::ReferenceFault fault) {
  if (fault == KovJob::ReferenceFault::kThrowMessage) throw QBase::Message(u"KovJob: reference fault");
  if (fault == KovJob::ReferenceFault::kThrowInteger) throw 0xC0000005u;
}

}  // namespace

namespace {
std::atomic<int64_t> gLiveJobs{0};
QBase::CallCountdown gFailCreation;
}  // namespace

void KovJob::FailCreationAt(int n, int count) { gFailCreation.Arm(n, count); }

KovJob* KovJob::Create(int32_t id, const KovJobPlan& plan) {
  // Fires before anything is allocated, so an injected failure leaves the live count as it was. A
  // constructor that throws does too, since the count goes up after it.
  if (gFailCreation.Fires()) throw std::bad_alloc();
  KovJob* job = new KovJob(id, plan);
  gLiveJobs.fetch_add(1, std::memory_order_relaxed);
  return job;
}

int64_t KovJob::GetLiveCount() { return gLiveJobs.load(std::memory_order_relaxed); }

KovJob::KovJob(int32_t id, const KovJobPlan& plan)
    : mJobId(id),
      mType(plan.type),
      mTimeOutTimeResult(plan.timeOutTimeResult),
      mUserResult(plan.userResult),
      mProjectId(plan.projectId),
      mUser(plan.user),
      mpContext(plan.context),
      mCreateTime(QDataType::DateTime::NowUTC()),
      mTimeOutTime(plan.timeOutTime),
      mSteps(plan.steps),
      mErrorStep(plan.errorStep),
      mTimeoutExtended(plan.timeoutExtended) {
  if (mpContext) mpContext->AddRef();
  // Each planned step can be recorded once, and the error step once more, hence size + 1.
  // Reserving the part beyond the in-object array here spares AddStepRunNoLock an allocation
  // later.
  if (mSteps.size() + 1 > kStepsRunHere) mStepsRunBeyond.reserve(mSteps.size() + 1 - kStepsRunHere);
  mCurrentStep.store(CurrentStepNoLock(), std::memory_order_relaxed);  // no other thread sees it yet
}

KovJob::~KovJob() {
  gLiveJobs.fetch_sub(1, std::memory_order_relaxed);
  if (mpContext) mpContext->Release();
}

// A fault thrown here leaves the count unchanged. A call that waited counts normally once the
// fault changes, even to a throwing one, because the fault is not read again.
uint32_t KovJob::AddRef() {
  const ReferenceFault fault = mReferenceFault.load(std::memory_order_relaxed);
  if (fault == ReferenceFault::kWaitAddRef) {
    WaitInAddRef();
  } else {
    ThrowReferenceFault(fault);
  }
  return mRefs.fetch_add(1, std::memory_order_relaxed) + 1;
}

void KovJob::SetReferenceFault(ReferenceFault fault) {
  // The store is made under the waiters' mutex although it is atomic: otherwise it could fall
  // between a waiter's test and its sleep, and the notification would be lost.
  std::lock_guard lock(mReferenceWaitMutex);
  mReferenceFault.store(fault, std::memory_order_relaxed);
  mReferenceWaitCv.notify_all();
}

void KovJob::SetReferenceWaitHook(std::function<void()> hook) {
  std::lock_guard lock(mReferenceWaitMutex);
  mReferenceWaitHook = std::move(hook);
}

bool KovJob::WaitForReferenceWaits(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mReferenceWaitMutex);
  return mReferenceWaitCv.wait_for(lock, limit, [&] { return mReferenceWaits >= count; });
}

void KovJob::WaitInAddRef() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mReferenceWaitMutex);
    hook = mReferenceWaitHook;
  }
  // The hook runs from a copy with the mutex free, so it may itself call SetReferenceFault; the
  // wait below then ends at once.
  if (hook) hook();
  QBase::CountInjectedFault();
  std::unique_lock lock(mReferenceWaitMutex);
  ++mReferenceWaits;
  mReferenceWaitCv.notify_all();
  mReferenceWaitCv.wait(lock, [&] {
    return mReferenceFault.load(std::memory_order_relaxed) != ReferenceFault::kWaitAddRef;
  });
}

// A calls value of 0 disarms, a positive one limits how many calls get the result, and a negative
// one lasts until cleared. mFaultsArmed stays set after a clear; it only lets a job that had no
// fault set skip the mutex.
void KovJob::SetOperationFault(Operation operation, HRESULT result, int calls) {
  QSynch::MutexLock lock(mMutex);
  mOperationFaults[static_cast<size_t>(operation)] = {calls != 0, result, calls};
  mFaultsArmed.store(true, std::memory_order_release);
}

void KovJob::ClearOperationFault(Operation operation) {
  QSynch::MutexLock lock(mMutex);
  mOperationFaults[static_cast<size_t>(operation)] = {};
}

std::optional<HRESULT> KovJob::TakeFault(Operation operation) {
  if (!mFaultsArmed.load(std::memory_order_acquire)) return std::nullopt;
  QSynch::MutexLock lock(mMutex);
  return TakeFaultNoLock(operation);
}

std::optional<HRESULT> KovJob::TakeFaultNoLock(Operation operation) {
  OperationFault& fault = mOperationFaults[static_cast<size_t>(operation)];
  if (!fault.armed) return std::nullopt;
  // With calls at 2, the first taker leaves 1 and the fault armed, the second reaches 0 and
  // disarms it. Both get the result; the third call runs normally.
  if (fault.calls > 0 && --fault.calls == 0) fault.armed = false;
  QBase::CountInjectedFault();
  return fault.result;
}

uint32_t KovJob::Release() {
  // Throws before the count drops, so the caller still holds its reference.
  ThrowReferenceFault(mReferenceFault.load(std::memory_order_relaxed));
  // Acquire-release makes the writes of threads that released earlier visible to the one that
  // deletes. The result is kept in a local because the members are gone after the delete.
  const uint32_t left = mRefs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

HRESULT KovJob::GetStatus(int32_t* pStatus) {
  if (!pStatus) return E_POINTER;
  if (auto fault = TakeFault(Operation::kGetStatus)) return *fault;
  *pStatus = mStatus.load(std::memory_order_acquire);
  return S_OK;
}

HRESULT KovJob::SetStatus(int32_t status, int32_t* pPrevious) {
  if (auto fault = TakeFault(Operation::kSetStatus)) return *fault;
  const int32_t previous = mStatus.exchange(status, std::memory_order_acq_rel);
  if (pPrevious) *pPrevious = previous;
  return S_OK;
}

HRESULT KovJob::SetRunning(bool running, bool* pPrevious) {
  if (auto fault = TakeFault(Operation::kSetRunning)) return *fault;
  // One exchange: of many threads setting the flag, exactly one sees it
  // clear before.
  const bool previous = mRunning.exchange(running, std::memory_order_acq_rel);
  if (pPrevious) *pPrevious = previous;
  return S_OK;
}

bool KovJob::IsRunning() const { return mRunning.load(std::memory_order_acquire); }

// The error state outranks the plan: a pending error hides the remaining steps, and 0 means
// nothing is left to run. With steps {3, 4} and error step 9, the sequence is 3, 4, 0, or 3, 9, 0
// when step 3 fails.
int32_t KovJob::CurrentStepNoLock() const {
  if (mErrorStepDone) return 0;
  if (mErrorPending) return mErrorStep;
  return mNextStep < mSteps.size() ? mSteps[mNextStep] : 0;
}

HRESULT KovJob::GetCurrentStepIdToRun(int32_t* pStepId, int32_t* /*pUnused*/) {
  if (!pStepId) return E_POINTER;
  if (auto fault = TakeFault(Operation::kGetCurrentStepIdToRun)) return *fault;
  // Acquire: pairs with the release of the change that published the step,
  // so whoever reads the step also sees what was done before it moved.
  *pStepId = mCurrentStep.load(std::memory_order_acquire);
  return S_OK;
}

HRESULT KovJob::CompleteStep(HRESULT stepResult) {
  QSynch::MutexLock lock(mMutex);
  const int32_t step = CurrentStepNoLock();
  if (step == 0) {
    // A first failure reported after the last planned step still makes the error step due, though
    // nothing was completed and the answer is S_FALSE.
    if (FAILED(stepResult)) RecordErrorNoLock({stepResult, {}});
    return S_FALSE;
  }
  AddStepRunNoLock(step);
  if (mErrorPending) {
    mErrorPending = false;
    mErrorStepDone = true;
  } else {
    ++mNextStep;
  }
  // Recorded after the state has moved: a failing planned step is counted before the error step
  // becomes due, and a failing error step finds mErrorStepDone set, so it is not scheduled again.
  if (FAILED(stepResult)) RecordErrorNoLock({stepResult, {}});
  PublishStepNoLock();
  return S_OK;
}

// Completes a step by its id, so a report for a step that is not due cannot advance the job: it
// gets S_FALSE, though its failure is still recorded.
HRESULT KovJob::CompleteStep(int32_t stepId, HRESULT stepResult) {
  QSynch::MutexLock lock(mMutex);
  HRESULT hr = S_FALSE;
  if (!mErrorStepDone && mErrorPending && stepId == mErrorStep) {
    mErrorPending = false;
    mErrorStepDone = true;
    hr = S_OK;
  } else if (!mErrorStepDone && mNextStep < mSteps.size() && mSteps[mNextStep] == stepId) {
    // Reached even while an error is pending, as when step 3 recorded its own error before
    // finishing: the plan moves past 3 and the error step stays due.
    ++mNextStep;
    hr = S_OK;
  }
  if (hr == S_OK) AddStepRunNoLock(stepId);
  if (FAILED(stepResult)) RecordErrorNoLock({stepResult, {}});
  PublishStepNoLock();
  return hr;
}

HRESULT KovJob::GetProjectId(int32_t* pProjectId) {
  if (!pProjectId) return E_POINTER;
  if (auto fault = TakeFault(Operation::kGetProjectId)) return *fault;
  *pProjectId = mProjectId;
  return S_OK;
}

HRESULT KovJob::GetUser(std::u16string& user) {
  if (auto fault = TakeFault(Operation::kGetUser)) return *fault;
  user = mUser;
  return mUserResult.value_or(S_OK);
}

HRESULT KovJob::GetProcessContext(ICZunProcessContext** ppContext) {
  if (!ppContext) return E_POINTER;
  if (auto fault = TakeFault(Operation::kGetProcessContext)) return *fault;
  *ppContext = mpContext;
  // Without a context the output is null with S_FALSE; otherwise the caller gets a reference of
  // its own to release.
  if (!mpContext) return S_FALSE;
  mpContext->AddRef();
  return S_OK;
}

HRESULT KovJob::GetTimeOutTime(QDataType::DateTime* pTime) {
  if (!pTime) return E_POINTER;
  if (auto fault = TakeFault(Operation::kGetTimeOutTime)) return *fault;
  *pTime = mTimeOutTime;
  // The time is already written whatever is returned from here on. A result from the plan wins
  // over the one derived from the type.
  if (mTimeOutTimeResult) return *mTimeOutTimeResult;
  return IsTimeLimitedType(mType) ? S_OK : S_FALSE;
}

HRESULT KovJob::GetTimeoutExtended(bool* pExtended) {
  if (!pExtended) return E_POINTER;
  QSynch::MutexLock lock(mMutex);
  if (auto fault = TakeFaultNoLock(Operation::kGetTimeoutExtended)) return *fault;
  *pExtended = mTimeoutExtended;
  return S_OK;
}

void KovJob::SetTimeoutExtended(bool extended) {
  QSynch::MutexLock lock(mMutex);
  mTimeoutExtended = extended;
}

HRESULT KovJob::SetJobFinishTime(QDataType::DateTime& time) {
  QSynch::MutexLock lock(mMutex);
  if (auto fault = TakeFaultNoLock(Operation::kSetJobFinishTime)) return *fault;
  mFinishTime = time;
  mHasFinishTime = true;
  return S_OK;
}

bool KovJob::GetJobFinishTime(QDataType::DateTime* pTime) const {
  QSynch::MutexLock lock(mMutex);
  if (!mHasFinishTime) return false;
  if (pTime) *pTime = mFinishTime;
  return true;
}

HRESULT KovJob::GetJobBrowsingInfo(KovJobBrowsingInfo* pInfo) {
  if (!pInfo) return E_POINTER;
  QSynch::MutexLock lock(mMutex);
  if (auto fault = TakeFaultNoLock(Operation::kGetJobBrowsingInfo)) return *fault;
  *pInfo = KovJobBrowsingInfo{};
  pInfo->mJobId = mJobId.Get();
  pInfo->mType = mType;
  pInfo->mStatus = mStatus.load(std::memory_order_acquire);
  pInfo->mProjectId = mProjectId;
  // Computed under the same lock as the step count below, so the two agree.
  pInfo->mCurrentStep = CurrentStepNoLock();
  pInfo->mStepsDone = static_cast<int32_t>(mStepsRunCount);
  pInfo->mRunning = mRunning.load(std::memory_order_acquire) ? 1 : 0;
  pInfo->mCreateTimeMs = mCreateTime.GetUnixMs();
  pInfo->mTimeOutTimeMs = mTimeOutTime.GetUnixMs();
  const size_t n = std::min(mUser.size(), static_cast<size_t>(KovJobBrowsingInfo::kUserChars - 1));
  std::copy_n(mUser.begin(), n, pInfo->mUser);
  pInfo->mUser[n] = u'\0';
  return S_OK;
}

std::shared_ptr<KovJobError> KovJob::GetJobErrorBuilder(HRESULT code) {
  return std::make_shared<KovJobError>(this, code);
}

void KovJob::RecordError(KovJobErrorRecord record) {
  QSynch::MutexLock lock(mMutex);
  RecordErrorNoLock(std::move(record));
}

void KovJob::RecordErrorNoLock(KovJobErrorRecord record) {
  mErrors.push_back(std::move(record));
  // After the error step the current step is already 0, so the error is kept but changes nothing
  // else.
  if (mErrorStepDone) return;
  if (!mErrorPending) {
    mErrorPending = true;
    // The first error is not counted: the job gives up on the error step at
    // kMaxErrorsWhileErrorStepDue further ones.
    mErrorsWhileDue = 0;
  } else if (++mErrorsWhileDue >= kMaxErrorsWhileErrorStepDue) {
    // The error step could not be run however often it was asked for.
    mErrorPending = false;
    mErrorStepDone = true;
  }
  PublishStepNoLock();
}

std::vector<KovJobErrorRecord> KovJob::GetErrors() const {
  QSynch::MutexLock lock(mMutex);
  return mErrors;
}

std::vector<int32_t> KovJob::GetStepsRun() const {
  QSynch::MutexLock lock(mMutex);
  std::vector<int32_t> steps(mStepsRunHere.begin(),
                             mStepsRunHere.begin() + std::min<size_t>(mStepsRunCount, kStepsRunHere));
  steps.insert(steps.end(), mStepsRunBeyond.begin(), mStepsRunBeyond.end());
  return steps;
}

void KovJob::AddStepRunNoLock(int32_t step) {
  if (mStepsRunCount < kStepsRunHere) {
    mStepsRunHere[mStepsRunCount] = step;
  } else {
    mStepsRunBeyond.push_back(step);
  }
  ++mStepsRunCount;
}

const char16_t* KovJob::ConvertIDToName(int32_t type) {
  switch (type) {
    case 1: return u"Report";
    case 5: return u"Document";
    case 7: return u"Cube";
    default: break;
  }
  // Names of the other types are made once and kept for the process's life;
  // map nodes never move, so the text handed out stays valid.
  static std::mutex sMutex;
  static std::map<int32_t, std::u16string> sNames;
  std::lock_guard lock(sMutex);
  auto it = sNames.find(type);
  if (it == sNames.end()) {
    std::u16string name = u"Type";
    // The digits and sign from to_string are ASCII, so widening each char is exact: type 12 gives
    // Type12.
    for (char c : std::to_string(type)) name.push_back(static_cast<char16_t>(c));
    it = sNames.emplace(type, std::move(name)).first;
  }
  return it->second.c_str();
}
