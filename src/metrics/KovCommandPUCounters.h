#pragma once
// The event counts of one command PU: raised by KovCommandPU::Enter and Kill
// and by its workers (KovCommandQTask) after each command they run.
//
// Thread safety: relaxed atomics; any thread. Owned by the command PU, which
// outlives its workers.

#include "metrics/KovMetricCounter.h"

struct KovCommandPUCounters {
  // Raised once per command, by the host's threads and by the workers.
  KovShardedMetricCounter entered;
  KovShardedMetricCounter executed;
  // Rarer events.
  KovMetricCounter killed;
  KovMetricCounter failed;
  KovMetricCounter threw;
};
