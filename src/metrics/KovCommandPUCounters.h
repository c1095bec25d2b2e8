#pragma once
// The event counts of one command PU: raised by KovCommandPU::Enter and Kill
// and by its workers (KovCommandQTask) after each command they run.
//
// Thread safety: relaxed atomics; any thread. Owned by the command PU, which
// outlives its workers.

#include "metrics/KovMetricCounter.h"

struct KovCommandPUCounters {
  KovMetricCounter entered;
  KovMetricCounter executed;
  KovMetricCounter killed;
  KovMetricCounter failed;
  KovMetricCounter threw;
};
