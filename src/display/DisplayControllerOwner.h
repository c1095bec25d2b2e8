#pragma once
// DisplayControllerOwner: the object a display controller calls back to
// collect a fresh list. The controller calls CollectDisplayInfo in the thread
// of the reader that found the list too old, with no controller lock held;
// the owner fills the controller's filling buffer (through the controller's
// AllocateBufferSpace) and writes the number of elements filled to `pCount`
// (or leaves it alone, in which case the size set by the buffer request
// stands).
//
// Ownership: the controller does not own its owner; the owner outlives it.

#include "QCom/Com.h"

class DisplayControllerOwner {
 public:
  virtual HRESULT CollectDisplayInfo(int* pCount) = 0;

 protected:
  virtual ~DisplayControllerOwner();
};
