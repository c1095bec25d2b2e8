#pragma once
// KovThreadPool: the interface of a pool of threads lent by the thread
// manager, each running one task. The virtual operations are in this order.
//
// Boolean results: true = done. Thread safety and ownership: see the
// implementation (KovBasicThreadPool).

#include <cstdint>
#include <string>
#include <vector>

#include "QThread/KovThread.h"

class KovThreadPool {
 public:
  // For pools that address threads by id: adds one thread running `task`
  // (taken over) and appends its id; `start` starts it at once. A pool that
  // does not address threads by id refuses (false, task disposed of).
  virtual bool AddThread(std::vector<int>& threadIds, KovTask* task, bool start) = 0;
  // Adds one thread running `task` (taken over); `start` starts it at once.
  // False (task deleted) when the manager has no thread to lend.
  virtual bool AddThread(KovTask* task, bool start) = 0;
  // For pools that address threads by id: releases the listed threads.
  virtual bool ReleaseThread(std::vector<int>& threadIds) = 0;
  // Cancels the task of one thread (the most recently added) and moves the
  // thread to the released set; false when the pool has none.
  virtual bool ReleaseThread() = 0;
  virtual bool Freeze() = 0;
  virtual bool Defreeze() = 0;
  // Starts every thread whose task is not running yet.
  virtual bool Start() = 0;
  // The current number of threads (released ones not counted).
  virtual int Size() = 0;
  // Copies the information handles of the pool's threads.
  virtual HRESULT GetThreadInfo(std::vector<KovThreadInfo*>& infos) = 0;
  // Cancels every thread's task and moves all threads to the released set.
  virtual bool ReleaseAll() = 0;
  // True when every task of the pool's own threads ended within `ms`.
  virtual bool WaitForThreadsCompletion(uint32_t ms) = 0;
  // True when every released thread's task ended within `ms`.
  virtual bool WaitForReleasedCompletion(uint32_t ms) = 0;
  virtual std::u16string GetName() = 0;
  virtual int GetMinThreads() = 0;
  virtual int GetMaxThreads() = 0;
  virtual bool IsBasicThreadPool() = 0;
  virtual KovThread* FindThreadById(int id) = 0;
  virtual ~KovThreadPool() = default;
  virtual void SetMinThreads(int minThreads) = 0;
  virtual void SetMaxThreads(int maxThreads) = 0;
};
