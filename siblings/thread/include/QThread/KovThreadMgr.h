#pragma once
// KovThreadMgr: the host's thread manager. It owns every thread and lends
// them to pools (CheckOut) up to its maximum; a pool gives a thread back with
// CheckIn, and the thread waits, idle, to be lent again. A thread checked in
// while its task still runs has the task cancelled and comes back when the
// task ends. Destroying the manager cancels any task still running, then
// stops and joins all threads; every pool should have given its threads back
// before.
//
// Thread safety: every operation may be called from any thread; mMutex
// guards the thread lists and the settings. Lock order: a pool's lock, then
// mMutex, then a thread's lock.
//
// The operations are virtual so that a test can script a manager (one that
// refuses threads, for instance).

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "QCom/Com.h"
#include "QSynch/Mutex.h"
#include "QThread/KovThread.h"

class KovThreadMgr {
 public:
  explicit KovThreadMgr(uint32_t maxThreads = 1024);
  virtual ~KovThreadMgr();
  KovThreadMgr(const KovThreadMgr&) = delete;
  KovThreadMgr& operator=(const KovThreadMgr&) = delete;

  // Turns balancing of threads between pools on or off (recorded; reported
  // by GetThreadBalanceMode). S_OK.
  virtual HRESULT SetThreadBalanceMode(bool on);
  // Limits the number of threads lent out at once; E_INVALIDARG for 0.
  // Lowering it below the number lent out takes nothing back: CheckOut
  // refuses until enough threads have come back.
  virtual HRESULT SetMaxThreads(uint32_t maxThreads);
  // Lends an idle thread (made when none is idle); null at the maximum.
  virtual KovThread* CheckOut();
  // Takes a lent thread back; a thread not lent out (or null) is ignored.
  virtual void CheckIn(KovThread* thread);

  bool GetThreadBalanceMode() const;
  uint32_t GetMaxThreads() const;
  uint32_t GetThreadsOut() const;
  uint32_t GetThreadsMade() const;

 private:
  mutable QSynch::Mutex mMutex;  // guards every member below
  std::vector<std::unique_ptr<KovThread>> mThreads KOV_GUARDED_BY(mMutex);  // every thread made
  std::vector<KovThread*> mIdle KOV_GUARDED_BY(mMutex);
  std::unordered_set<KovThread*> mLent KOV_GUARDED_BY(mMutex);
  uint32_t mMax KOV_GUARDED_BY(mMutex);
  bool mBalance KOV_GUARDED_BY(mMutex) = false;
  bool mDestroying KOV_GUARDED_BY(mMutex) = false;
  int mNextId KOV_GUARDED_BY(mMutex) = 1;
};
