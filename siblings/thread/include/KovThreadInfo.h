#pragma once
// The base of per-thread information that a thread carries (see
// KovThread::SetThreadInfoHandle). Derived classes add their own data and
// their own locking.

#include <atomic>
#include <cstdint>
#include <ostream>

#include "QCom/Com.h"

class KovThreadInfo {
 public:
  KovThreadInfo() = default;
  KovThreadInfo(const KovThreadInfo& other) : mThreadNumber(other.GetThreadNumber()) {}
  KovThreadInfo& operator=(const KovThreadInfo& other) {
    SetThreadNumber(other.GetThreadNumber());
    return *this;
  }
  // Virtual operations, in slot order.
  // Copies `other`'s information into this object.
  virtual HRESULT CopyThreadInfo(KovThreadInfo* other);
  // The next information record of a chain (none in the base: null, S_FALSE).
  virtual HRESULT NextThreadInfo(KovThreadInfo** ppNext, int index);
  // Writes a description; the base writes "KovThreadInfo".
  virtual HRESULT Print(std::wostream& out);
  virtual HRESULT RestartTiming();
  virtual ~KovThreadInfo() = default;

  // The number of the thread the information describes (its KovThread id;
  // 0 until set). Atomic: set by the thread's side, read by any thread.
  uint32_t GetThreadNumber() const { return mThreadNumber.load(std::memory_order_relaxed); }
  void SetThreadNumber(uint32_t number) { mThreadNumber.store(number, std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> mThreadNumber{0};
};
