#pragma once
// KovAllocationFailure: the host kit's allocation fault for tests. The texts
// the in-memory objects hand out (the names from get_Name) are allocated
// through it; while it is armed the chosen allocations fail, and the
// operation answers E_OUTOFMEMORY with a null text, as a host whose memory
// runs out does.
//
// Thread safety: Allocate may be called from any thread; Arm is meant for a
// test's set-up and tear-down. Process-wide.

#include <string>

#include "QCom/Com.h"

class KovAllocationFailure {
 public:
  // The n-th text allocation from now (1 = the next) fails, and `count`
  // allocations from there (negative: every one); n of 0 disarms.
  static void Arm(int n, int count = 1);
  static void Disarm() { Arm(0); }
  // Allocates `text` into `*pText`: S_OK, or E_OUTOFMEMORY and null.
  static HRESULT AllocateText(const std::u16string& text, BSTR* pText);
};
