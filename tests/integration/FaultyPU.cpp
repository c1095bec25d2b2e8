/*
 * Passes each overridden call on to KovPU unless it is the armed operation, whose caller gets the
 * armed code instead. The fault lives in two process-wide atomics, so all instances share it and
 * look it up at call time, not at construction. Arm sets them and installs the factory that builds
 * these objects; Disarm undoes both.
 */
#include "integration/FaultyPU.h"

#include <atomic>

#include "QBase/CallCountdown.h"

namespace {

std::atomic<FaultyPU::Operation> gOperation{FaultyPU::Operation::kNone};
std::atomic<HRESULT> gResult{S_OK};

// A match is also counted as an injected fault, so an override must ask exactly once per call.
bool Fails(FaultyPU::Operation op) {
  if (gOperation.load() != op) return false;
  QBase::CountInjectedFault();
  return true;
}

KovPU* MakeFaultyPU(const std::u16string& name, KovThreadMgr& threadMgr, KovJobTask* puTask,
                    KovJobTask* checkGovernersTask, int id, const std::list<std::u16string>& names,
                    KovTask* maintenanceTask, int taskCount, int* taskIds, KovJobTask** tasks,
                    uint32_t displayPeriodicity, DependencyManager* dependencyManager, KovJobScheme** schemes,
                    bool flag, ICZunProcessingUnit* config, KovJobSchemeWareHouse* wareHouse, int threadWaitLimit) {
  return new FaultyPU(name, threadMgr, puTask, checkGovernersTask, id, names, maintenanceTask, taskCount, taskIds,
                      tasks, displayPeriodicity, dependencyManager, schemes, flag, config, wareHouse,
                      threadWaitLimit);
}

}  // namespace

void FaultyPU::Arm(Operation op, HRESULT result) {
  // Stored before the operation, so a thread that sees the new operation cannot still read the
  // previous code.
  gResult = result;
  gOperation = op;
  SetKovPUFactory(&MakeFaultyPU);
}

void FaultyPU::Disarm() {
  SetKovPUFactory(nullptr);
  // PUs already built remain FaultyPU objects; with kNone they forward everything to KovPU again.
  gOperation = Operation::kNone;
}

HRESULT FaultyPU::Enter(KovJob* job) { return Fails(Operation::kEnter) ? gResult.load() : KovPU::Enter(job); }

HRESULT FaultyPU::GetLoad(int32_t* pLoad) {
  // When armed, *pLoad is left unwritten.
  return Fails(Operation::kGetLoad) ? gResult.load() : KovPU::GetLoad(pLoad);
}

HRESULT FaultyPU::StartThreads() {
  const HRESULT hr = KovPU::StartThreads();
  // The armed code hides hr, even a genuine failure.
  return Fails(Operation::kStartThreads) ? gResult.load() : hr;
}

HRESULT FaultyPU::StopThreads() {
  const HRESULT hr = KovPU::StopThreads();
  return Fails(Operation::kStopThreads) ? gResult.load() : hr;
}

HRESULT FaultyPU::WaitForPUCompletion(uint32_t timeoutMs) {
  const HRESULT hr = KovPU::WaitForPUCompletion(timeoutMs);
  return Fails(Operation::kWaitForPUCompletion) ? gResult.load() : hr;
}

HRESULT FaultyPU::AddTopLevelQ(const std::u16string& name, ICZunQueue* queue) {
  return Fails(Operation::kAddTopLevelQ) ? gResult.load() : KovPU::AddTopLevelQ(name, queue);
}

HRESULT FaultyPU::UpdateTopLevelQ(const std::u16string& name, ICZunQueue* queue) {
  return Fails(Operation::kUpdateTopLevelQ) ? gResult.load() : KovPU::UpdateTopLevelQ(name, queue);
}

HRESULT FaultyPU::UpdateConfiguration(KovJobScheme** schemes) {
  if (!Fails(Operation::kUpdateConfiguration)) return KovPU::UpdateConfiguration(schemes);
  if (schemes) {
    // Null slots are fine for delete, but the array must have kKovSchemeSlots entries.
    for (int i = 0; i < kKovSchemeSlots; ++i) delete schemes[i];
    delete[] schemes;
  }
  return gResult.load();
}

HRESULT FaultyPU::SetMaxUserExecutingJobs(int32_t projectId, uint32_t limit) {
  return Fails(Operation::kSetMaxUserExecutingJobs) ? gResult.load() : KovPU::SetMaxUserExecutingJobs(projectId, limit);
}
