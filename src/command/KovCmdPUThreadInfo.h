#pragma once
// KovCmdPUThreadInfo: the per-thread information of a command PU worker:
// which request the thread runs, and how its life since the start of the
// timing divides into busy and waiting (idle) time.
//
// The object is idle while the request id is negative and busy otherwise.
// Only SetRequestId / SetRequestIdAndType change that, and only a change moves
// the timing: turning busy adds the idle stretch that ends to the wait time;
// turning idle starts a new idle stretch. At any moment
//   life = now - start, wait = accumulated wait (+ now - last update while
//   idle), busy = life - wait.
//
// Thread safety: every operation may be called from any thread. mInfoLock
// (category 0) guards the request id and type, both times and the wait time.
// The lock is held in place and the object starts on a cache line of its
// own: a worker writes its object twice per command, and the objects of
// different workers (and their locks) must not share a line.
// Operations that copy from another object (copy construction, assignment,
// CopyThreadInfo) read the source under the source's lock and then write
// under their own, never holding both.
//
// Ownership and lifetime: a worker (KovCommandQTask) makes one for its Run and
// hands its thread a pointer to it; the worker withdraws that pointer before
// the object goes. Hosts may make and print such objects themselves.

#include <memory>
#include <ostream>

#include "QDataType/DateTime.h"
#include "QDataType/TimeSpan.h"
#include "QSynch/CriticalSection.h"
#include "QSynch/ThreadAnnotations.h"
#include "QThread/KovThreadInfo.h"
#include "frame/KovExport.h"

class KOV_API KovCmdPUThreadInfo : public KovThreadInfo {
 public:
  // Idle, request id and type -1, timing started now.
  KovCmdPUThreadInfo();
  // The same with the given id and type (a non-negative id starts busy).
  KovCmdPUThreadInfo(int requestId, int requestType);
  // A new base part and a new lock; id, type, times and wait time copied.
  KovCmdPUThreadInfo(const KovCmdPUThreadInfo& other);
  // Copies id, type, times and wait time; the base part is not assigned.
  KovCmdPUThreadInfo& operator=(const KovCmdPUThreadInfo& other);
  ~KovCmdPUThreadInfo() override;

  // Virtual operations of the base, in its slot order.
  // Copies from `other`, which must be a KovCmdPUThreadInfo; E_INVALIDARG
  // otherwise (E_POINTER for null).
  HRESULT CopyThreadInfo(KovThreadInfo* other) override;
  // Element `index` of an array of these objects that begins with this one.
  HRESULT NextThreadInfo(KovThreadInfo** ppNext, int index) override;
  using KovThreadInfo::Print;
  // Starts a new timing period now, without changing the state.
  HRESULT RestartTiming() override;

  HRESULT SetRequestId(int requestId);
  HRESULT SetRequestType(int requestType);
  HRESULT SetRequestIdAndType(int requestId, int requestType);
  int GetRequestId();
  int GetRequestType();

  HRESULT GetWaitTime(QDataType::TimeSpan& wait);
  HRESULT GetProcessingTime(QDataType::TimeSpan& busy);
  HRESULT GetLifeTime(QDataType::TimeSpan& life);
  HRESULT GetStartTime(QDataType::DateTime& start);
  HRESULT GetLastUpdateTime(QDataType::DateTime& lastUpdate);

  // Writes the thread number, the request while one is set, and with
  // `withTimes` the usage and percentage lines:
  //   "<n>: RequestId = <id>: CommandId = <type>\n"
  //   "\tUsage: Life=<d>: Busy=<d>: Wait=<d>\n"
  //   "\tPercentages: Busy= <p>%: Wait= <p>%\n"
  // with durations as "25h:1m:1.1s" and percentages truncated to hundredths.
  // A life of zero milliseconds prints both percentages as 0.
  void Print(std::wostream& out, bool withTimes);

  // Writes a duration of whole milliseconds as hours (not reduced to days),
  // minutes, seconds and milliseconds: "0h:0m:1.0s".
  static void WriteDuration(std::wostream& out, int64_t milliseconds);

 private:
  struct Values {
    int mRequestType;
    int mRequestId;
    QDataType::DateTime mStartTime;
    QDataType::DateTime mLastUpdateTime;
    QDataType::TimeSpan mWaitTime;
  };
  Values Snapshot() const;
  void Apply(const Values& values);
  void SetRequestIdNoLock(int requestId, QDataType::DateTime now) KOV_REQUIRES(mInfoLock);
  QDataType::TimeSpan WaitAtNoLock(QDataType::DateTime now) const KOV_REQUIRES(mInfoLock);

  // Guarded by mInfoLock. The first of them starts a line (and so aligns
  // the whole object to one).
  alignas(64) int mRequestType KOV_GUARDED_BY(mInfoLock);
  int mRequestId KOV_GUARDED_BY(mInfoLock);
  QDataType::DateTime mStartTime KOV_GUARDED_BY(mInfoLock);
  QDataType::DateTime mLastUpdateTime KOV_GUARDED_BY(mInfoLock);
  QDataType::TimeSpan mWaitTime KOV_GUARDED_BY(mInfoLock);
  // Made at construction; never shared between objects.
  mutable QSynch::CriticalSection mInfoLock;
};
