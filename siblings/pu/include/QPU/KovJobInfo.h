#pragma once
// KovJobInfo: what a PU's station keeps about one queued or running job.
// The station holds one reference on the job (mpJob) from KovPU::Enter until
// the worker that took it has run the PU task.
//
// Thread safety: a plain record; while it waits the station guards it (its
// lock, or the lane it waits in), once taken it belongs to the worker.

#include <cstdint>
#include <string>

class KovJob;

class KovJobInfo {
 public:
  KovJob* mpJob = nullptr;
  std::u16string mUser;
  int32_t mProjectId = 0;
  int32_t mPriority = 0;   // from the queue's scheme when it entered
  uint64_t mSequence = 0;  // order of arrival in the station
  bool mCounted = false;   // counted against its user's limit while in a step
  void* mpSlot = nullptr;  // the station's own: the record of the queue it waits in
};
