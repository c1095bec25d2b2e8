#pragma once
// KovPUTaskCopies: one worker's own copies of its PU's task prototypes (the
// job task of each step id the PU serves, and the PU task). A copy is made
// from its prototype (CloneJobTask) the first time the worker needs it and
// then serves every later job of that worker: a worker runs one task at a
// time, each with one job attached and detached again afterwards, so it
// never needs two copies of one prototype at once. Reusing the copies saves
// a clone, a dynamic cast and a free per task run on every job step.
//
// Before each run the copy's outcome is reset to 0 and its job attached, as
// on a fresh copy; state that a host's task keeps in members of its own
// carries over from one job to the next of the same worker.
//
// The worker's own step counters (a KovPUStepStats writer) are kept here
// too, joined on the worker's first step and left when the copies go.
//
// Thread safety: belongs to the worker that holds it; not shared. The
// prototypes and the step stats must outlive the copies (the PU outlives
// its workers); the copies themselves go with the worker.

#include <cstddef>
#include <memory>
#include <vector>

#include "QJob/KovJobTask.h"
#include "QPU/KovPUStepStats.h"

class KovPUTaskCopies {
 public:
  KovPUTaskCopies() = default;
  ~KovPUTaskCopies() {
    if (mpStepStats) mpStepStats->Leave(mpStepWriter);
  }
  KovPUTaskCopies(const KovPUTaskCopies&) = delete;
  KovPUTaskCopies& operator=(const KovPUTaskCopies&) = delete;

  // The worker's slot for copies of the prototype at `index` (the PU's
  // step-task index, or any index the PU reserves for its PU task); empty
  // until a copy is made into it.
  std::unique_ptr<KovJobTask>& Slot(size_t index) {
    if (index >= mCopies.size()) mCopies.resize(index + 1);
    return mCopies[index];
  }

  // Records one step of `micros` in `stats` (always the same stats for one
  // worker) through the worker's own writer.
  void RecordStep(KovPUStepStats& stats, uint64_t micros) {
    if (!mpStepStats) {
      mpStepStats = &stats;
      mpStepWriter = stats.Join();
    }
    if (mpStepWriter) {
      mpStepWriter->RecordMicros(micros);
    } else {
      stats.RecordMicros(micros);
    }
  }

 private:
  std::vector<std::unique_ptr<KovJobTask>> mCopies;
  KovPUStepStats* mpStepStats = nullptr;
  KovPUStepStats::Writer* mpStepWriter = nullptr;
};
