#pragma once
// The executor's counts of parked jobs: all jobs parked so far, and those
// parked now (raised when a job is parked, lowered when it is resumed or
// released).
//
// Thread safety: relaxed atomics; any thread.

#include "metrics/KovMetricCounter.h"

struct KovJobExecCounters {
  KovMetricCounter parkedTotal;
  KovMetricGauge parkedNow;
};
