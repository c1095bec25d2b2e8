#pragma once
// KovPUWorkerTask: the task each worker thread of a PU runs. It serves one
// top-level queue of the PU's station: it takes jobs from it one at a time
// and has the PU process each (KovPU::Impl::ProcessJob) with the worker's
// own task copies, until the station tells it to leave (stop, surplus
// worker, cancel).
//
// Thread safety: belongs to the thread that runs it; CancelLog may be called
// from any thread and only wakes the station. The PU outlives its workers:
// it stops them and destroys the pool (which waits for them) before
// anything the task points to goes away.

#include <functional>

#include "KovPUTaskCopies.h"
#include "QPU/KovHierarchicalQ.h"
#include "QThread/KovTask.h"

class KovPUWorkerTask : public KovTask {
 public:
  // Processes one job taken from the station with the worker's task copies.
  using ProcessFn = std::function<void(KovJobInfo&, KovPUTaskCopies&)>;

  KovPUWorkerTask(KovJobStation& station, KovJobStation::WorkerTicket ticket, ProcessFn process)
      : mStation(station), mTicket(std::move(ticket)), mProcess(std::move(process)) {}
  // A copy makes task copies of its own.
  KovPUWorkerTask(const KovPUWorkerTask& o) : KovTask(o), mStation(o.mStation), mTicket(o.mTicket), mProcess(o.mProcess) {}
  KovPUWorkerTask& operator=(const KovPUWorkerTask&) = delete;

  HRESULT Run() override;
  HRESULT Clone(KovTask** ppTask) override;
  void CancelLog() override { mStation.Wake(); }

  const KovJobStation::WorkerTicket& GetTicket() const { return mTicket; }

 private:
  KovJobStation& mStation;
  const KovJobStation::WorkerTicket mTicket;
  const ProcessFn mProcess;
  KovPUTaskCopies mCopies;  // used only by the thread running Run
};
