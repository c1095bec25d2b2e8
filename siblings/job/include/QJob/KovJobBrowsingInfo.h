#pragma once
// The browsing record of one job, copied as plain bytes (memcpy) between
// buffers. The first member is the job id, -1 in a default record.
//
// A default record holds the id -1, zero counts and an empty user name. The
// characters after the user name's terminator are not written by the
// default constructor: readers get a new array of default records for every
// copy of the job list, and writing 128 bytes per record that the copy then
// overwrites doubled the cost of handing out the list.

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
  char16_t mUser[kUserChars];  // zero-terminated, truncated; nothing is read past the terminator

  KovJobBrowsingInfo() { mUser[0] = u'\0'; }
};
