#pragma once
// The event counts of the job manager: jobs refused at the per-server limit,
// time-outs fired and retried (raised by the time-out tasks on the timer's
// thread), and collections of browsing information with their time.
//
// Thread safety: relaxed atomics; any thread. Owned by the manager, which
// outlives its time-out tasks.

#include "metrics/KovMetricCounter.h"

struct KovJobManagerCounters {
  KovMetricCounter refusedAtLimit;
  KovMetricCounter timeOutsFired;
  KovMetricCounter timeOutsRetried;
  KovMetricCounter displayCollections;
  KovMetricCounter displayCollectionMicros;
};
