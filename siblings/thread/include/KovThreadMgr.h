#pragma once
// KovThreadMgr: the host's thread manager. It owns every thread and lends
// them to pools (CheckOut) up to its maximum; a pool gives a thread back with
// CheckIn, and the thread waits, idle, to be lent again. Destroying the
// manager stops and joins all threads; every pool must have given its
// threads back (and their tasks must have ended) before.
//
// Thread safety: every operation may be called from any thread; one mutex
// guards the thread lists and the settings.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "KovThread.h"
#include "QCom/Com.h"

class KovThreadMgr {
 public:
  explicit KovThreadMgr(uint32_t maxThreads = 1024);
  ~KovThreadMgr();
  KovThreadMgr(const KovThreadMgr&) = delete;
  KovThreadMgr& operator=(const KovThreadMgr&) = delete;

  // Turns balancing of threads between pools on or off (recorded; reported
  // by GetThreadBalanceMode). S_OK.
  virtual HRESULT SetThreadBalanceMode(bool on);
  // Limits the number of threads lent out at once; E_INVALIDARG for 0.
  virtual HRESULT SetMaxThreads(uint32_t maxThreads);
  // Lends an idle thread (made when none is idle); null at the maximum.
  virtual KovThread* CheckOut();
  // Takes a thread back; it must not be running a task.
  virtual void CheckIn(KovThread* thread);

  bool GetThreadBalanceMode() const;
  uint32_t GetMaxThreads() const;
  uint32_t GetThreadsOut() const;
  uint32_t GetThreadsMade() const;

 private:
  mutable std::mutex mMutex;  // guards every member below
  std::vector<std::unique_ptr<KovThread>> mThreads;
  std::vector<KovThread*> mIdle;
  uint32_t mOut = 0;
  uint32_t mMax;
  bool mBalance = false;
  int mNextId = 1;
};
