#pragma once
// The base of per-thread information that a thread carries (see
// KovThread::SetThreadInfoHandle). Derived classes add their own data and
// their own locking.

#include <ostream>

#include "QCom/Com.h"

class KovThreadInfo {
 public:
  KovThreadInfo() = default;
  // Virtual operations, in slot order.
  // Copies `other`'s information into this object.
  virtual HRESULT CopyThreadInfo(KovThreadInfo* other);
  // The next information record of a chain (none in the base: null, S_FALSE).
  virtual HRESULT NextThreadInfo(KovThreadInfo** ppNext, int index);
  // Writes a description; the base writes "KovThreadInfo".
  virtual HRESULT Print(std::wostream& out);
  virtual HRESULT RestartTiming();
  virtual ~KovThreadInfo() = default;
};
