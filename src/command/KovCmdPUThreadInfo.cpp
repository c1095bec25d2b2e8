/*
 * Splits a thread's life into time spent on requests and time spent waiting, where a negative
 * request id means the thread is idle. Only switches between idle and busy are recorded; the
 * getters and the printout work out the totals from those marks and one reading of the clock. All
 * fields are read and written under mInfoLock, and methods ending in NoLock expect the caller to
 * hold it. Copies go through Snapshot and then Apply.
 */
#include "command/KovCmdPUThreadInfo.h"

#include <algorithm>

namespace {

QDataType::DateTime Now() { return QDataType::DateTime::NowUTC(); }

}  // namespace

KovCmdPUThreadInfo::KovCmdPUThreadInfo() : KovCmdPUThreadInfo(-1, -1) {}

// A request id of 0 or more starts the object busy; a negative one starts its first wait at once.
KovCmdPUThreadInfo::KovCmdPUThreadInfo(int requestId, int requestType)
    : mRequestType(requestType),
      mRequestId(requestId),
      mInfoLock(QSynch::LockCategory(0)) {
  QSynch::SmartCSLock lLock(mInfoLock);
  mLastUpdateTime = Now();
  mStartTime = Now();
}

// The base part is default-constructed and the lock is new; only the fields in Values come from
// the other object.
KovCmdPUThreadInfo::KovCmdPUThreadInfo(const KovCmdPUThreadInfo& other)
    : KovThreadInfo(), mInfoLock(QSynch::LockCategory(0)) {
  Apply(other.Snapshot());
}

KovCmdPUThreadInfo& KovCmdPUThreadInfo::operator=(const KovCmdPUThreadInfo& other) {
  if (this != &other) Apply(other.Snapshot());
  return *this;
}

KovCmdPUThreadInfo::~KovCmdPUThreadInfo() = default;

// Returns the fields by value and releases the lock before Apply takes the target's. The two locks
// are never held together, so two objects copied into each other at once cannot deadlock.
KovCmdPUThreadInfo::Values KovCmdPUThreadInfo::Snapshot() const {
  QSynch::SmartCSLock lLock(mInfoLock);
  return Values{mRequestType, mRequestId, mStartTime, mLastUpdateTime, mWaitTime};
}

void KovCmdPUThreadInfo::Apply(const Values& values) {
  QSynch::SmartCSLock lLock(mInfoLock);
  mRequestType = values.mRequestType;
  mRequestId = values.mRequestId;
  mStartTime = values.mStartTime;
  mLastUpdateTime = values.mLastUpdateTime;
  mWaitTime = values.mWaitTime;
}

HRESULT KovCmdPUThreadInfo::CopyThreadInfo(KovThreadInfo* other) {
  if (other == nullptr) return E_POINTER;
  auto* lpOther = dynamic_cast<KovCmdPUThreadInfo*>(other);
  if (lpOther == nullptr) return E_INVALIDARG;
  if (lpOther != this) Apply(lpOther->Snapshot());
  return S_OK;
}

// The step is in whole KovCmdPUThreadInfo objects, so this object must be an element of an array
// of exactly that type, with the index staying inside it.
HRESULT KovCmdPUThreadInfo::NextThreadInfo(KovThreadInfo** ppNext, int index) {
  if (ppNext == nullptr) return E_POINTER;
  *ppNext = this + index;
  return S_OK;
}

// The request id is kept: a busy thread restarts with no wait, an idle one waits from now on.
HRESULT KovCmdPUThreadInfo::RestartTiming() {
  QSynch::SmartCSLock lLock(mInfoLock);
  mLastUpdateTime = Now();
  mStartTime = Now();
  mWaitTime = QDataType::TimeSpan(0);
  return S_OK;
}

// Going from one request straight to another changes no times. Example: idle from 0 ms, request 7
// at 100 ms adds 100 to mWaitTime; id -1 at 250 ms only marks the start of a new wait.
void KovCmdPUThreadInfo::SetRequestIdNoLock(int requestId, QDataType::DateTime now) {
  const bool lWasIdle = mRequestId < 0;
  const bool lBecomesIdle = requestId < 0;
  if (lBecomesIdle && !lWasIdle) {
    mLastUpdateTime = now;
  } else if (!lBecomesIdle && lWasIdle) {
    mWaitTime += now - mLastUpdateTime;
    mLastUpdateTime = now;
  }
  mRequestId = requestId;
}

HRESULT KovCmdPUThreadInfo::SetRequestId(int requestId) {
  const QDataType::DateTime lNow = Now();
  QSynch::SmartCSLock lLock(mInfoLock);
  SetRequestIdNoLock(requestId, lNow);
  return S_OK;
}

HRESULT KovCmdPUThreadInfo::SetRequestType(int requestType) {
  QSynch::SmartCSLock lLock(mInfoLock);
  mRequestType = requestType;
  return S_OK;
}

// One hold of the lock covers both fields, so no reader sees the new id with the old type.
HRESULT KovCmdPUThreadInfo::SetRequestIdAndType(int requestId, int requestType) {
  const QDataType::DateTime lNow = Now();
  QSynch::SmartCSLock lLock(mInfoLock);
  SetRequestIdNoLock(requestId, lNow);
  mRequestType = requestType;
  return S_OK;
}

int KovCmdPUThreadInfo::GetRequestId() {
  QSynch::SmartCSLock lLock(mInfoLock);
  return mRequestId;
}

int KovCmdPUThreadInfo::GetRequestType() {
  QSynch::SmartCSLock lLock(mInfoLock);
  return mRequestType;
}

// An idle thread's current wait is not yet in mWaitTime, so it is added here without storing it.
// In the example above, the wait at 300 ms is 100 + 50 = 150 ms.
QDataType::TimeSpan KovCmdPUThreadInfo::WaitAtNoLock(QDataType::DateTime now) const {
  return mRequestId < 0 ? mWaitTime + (now - mLastUpdateTime) : mWaitTime;
}

HRESULT KovCmdPUThreadInfo::GetWaitTime(QDataType::TimeSpan& wait) {
  const QDataType::DateTime lNow = Now();
  QSynch::SmartCSLock lLock(mInfoLock);
  wait = WaitAtNoLock(lNow);
  return S_OK;
}

HRESULT KovCmdPUThreadInfo::GetProcessingTime(QDataType::TimeSpan& busy) {
  // One reading of the clock for both terms, so busy + wait is exactly life.
  const QDataType::DateTime lNow = Now();
  QSynch::SmartCSLock lLock(mInfoLock);
  busy = (lNow - mStartTime) - WaitAtNoLock(lNow);
  return S_OK;
}

HRESULT KovCmdPUThreadInfo::GetLifeTime(QDataType::TimeSpan& life) {
  const QDataType::DateTime lNow = Now();
  QSynch::SmartCSLock lLock(mInfoLock);
  life = lNow - mStartTime;
  return S_OK;
}

HRESULT KovCmdPUThreadInfo::GetStartTime(QDataType::DateTime& start) {
  QSynch::SmartCSLock lLock(mInfoLock);
  start = mStartTime;
  return S_OK;
}

// This is the last switch between idle and busy, or the start of timing if there was none; a new
// request on a busy thread does not move it.
HRESULT KovCmdPUThreadInfo::GetLastUpdateTime(QDataType::DateTime& lastUpdate) {
  QSynch::SmartCSLock lLock(mInfoLock);
  lastUpdate = mLastUpdateTime;
  return S_OK;
}

// Hours do not wrap into days. Example: 3723450 gives 1h:2m:3.450s.
void KovCmdPUThreadInfo::WriteDuration(std::wostream& out, int64_t milliseconds) {
  const int64_t d = milliseconds;
  out << d / 3600000 << L"h:" << (d / 60000) % 60 << L"m:" << (d / 1000) % 60 << L"." << d % 1000 << L"s";
}

void KovCmdPUThreadInfo::Print(std::wostream& out, bool withTimes) {
  QSynch::SmartCSLock lLock(mInfoLock);
  out << static_cast<unsigned long>(GetThreadNumber());
  if (mRequestId >= 0) out << L": RequestId = " << mRequestId << L": CommandId = " << mRequestType;
  out << L"\n";
  if (!withTimes) return;

  const QDataType::DateTime lNow = Now();
  const int64_t lLife = (lNow - mStartTime).GetTotalMilliseconds();
  const int64_t lWait = WaitAtNoLock(lNow).GetTotalMilliseconds();
  const int64_t lBusy = lLife - lWait;
  // Hundredths of a percent, truncated toward zero; a life of zero gives 0.
  auto lPercent = [lLife](int64_t part) { return lLife == 0 ? 0.0 : static_cast<double>(part * 10000 / lLife) / 100.0; };

  out << L"\tUsage" << L": Life=";
  WriteDuration(out, lLife);
  out << L": Busy=";
  WriteDuration(out, std::max<int64_t>(lBusy, 0));
  out << L": Wait=";
  WriteDuration(out, lWait);
  out << L"\n";
  out << L"\tPercentages" << L": Busy= " << lPercent(lBusy) << L"%" << L": Wait= " << lPercent(lWait) << L"%"
      << L"\n";
}
