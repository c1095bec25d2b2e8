#pragma once
// The browsing record of one job, copied as plain bytes (memcpy) between
// buffers. The first member is the job id, -1 in a default record.

#include <cstdint>

#include "QSynch/AtomicLong.h"

struct KovJobBrowsingInfo {
  static constexpr int kUserChars = 64;
  QSynch::AtomicLong mJobId{-1};
  int32_t mType = 0;
  int32_t mStatus = 0;
  int32_t mProjectId = 0;
  int32_t mCurrentStep = 0;
  int32_t mStepsDone = 0;
  int32_t mRunning = 0;
  int64_t mCreateTimeMs = 0;
  int64_t mTimeOutTimeMs = 0;
  char16_t mUser[kUserChars] = {};  // zero-terminated, truncated
};
