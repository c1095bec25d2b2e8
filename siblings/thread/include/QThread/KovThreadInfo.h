#pragma once
// The base of per-thread information that a thread carries (see
// KovThread::SetThreadInfoHandle). Derived classes add their own data and
// their own locking. The base holds the number of the thread it was handed
// to (KovThread::GetId), set by the thread library; 0 until then.
//
// Thread safety: the thread number is atomic; the base has no other state.
// Ownership: the thread only borrows the object; its maker deletes it (after
// clearing the handle or after the task that made it has ended).

#include <atomic>
#include <cstdint>
#include <ostream>

#include "QCom/Com.h"

class KovThreadInfo {
 public:
  KovThreadInfo() = default;
  // A copy is a new record: it belongs to no thread yet.
  KovThreadInfo(const KovThreadInfo&) : KovThreadInfo() {}
  KovThreadInfo& operator=(const KovThreadInfo&) { return *this; }

  // Virtual operations, in slot order.
  // Copies `other`'s information (in the base: its thread number) into this
  // object; E_POINTER for null.
  virtual HRESULT CopyThreadInfo(KovThreadInfo* other);
  // The next information record of a chain (none in the base: null,
  // S_FALSE); E_POINTER for a null output.
  virtual HRESULT NextThreadInfo(KovThreadInfo** ppNext, int index);
  // Writes a description; the base writes "KovThreadInfo".
  virtual HRESULT Print(std::wostream& out);
  // Starts a new timing period; the base has none (S_OK).
  virtual HRESULT RestartTiming();
  virtual ~KovThreadInfo() = default;

  uint32_t GetThreadNumber() const { return mThreadNumber.load(std::memory_order_acquire); }
  void SetThreadNumber(uint32_t number) { mThreadNumber.store(number, std::memory_order_release); }

 private:
  std::atomic<uint32_t> mThreadNumber{0};
};
