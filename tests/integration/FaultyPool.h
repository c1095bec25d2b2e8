#pragma once
// FaultyPool: the real command-PU pool (KovSubThreadPool) with one of its
// operations made to fail, for the fault tables. While armed, the pool
// factory builds a FaultyPool for every command PU: Start then answers false
// without starting a thread (the command PU has no worker); ReleaseAll and
// WaitForThreadsCompletion do their work and answer false.
//
// Thread safety: the armed fault is atomic; Arm and Disarm are meant for a
// test's set-up and tear-down, while no command PU is being built.

#include "QThread/KovSubThreadPool.h"

class FaultyPool : public KovSubThreadPool {
 public:
  enum class Operation { kNone, kStart, kReleaseAll, kWaitForThreadsCompletion };
  static void Arm(Operation op);
  static void Disarm();

  using KovSubThreadPool::KovSubThreadPool;

  bool Start() override;
  bool ReleaseAll() override;
  bool WaitForThreadsCompletion(uint32_t ms) override;
};
