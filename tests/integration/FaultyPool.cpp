/*
 * Makes one pool operation answer false, chosen by a process-wide atomic that every instance reads
 * on each call. Arm and Disarm switch that choice together with the factory; calls that do not
 * match return what KovSubThreadPool answers.
 */
#include "integration/FaultyPool.h"

#include <atomic>
#include <utility>

#include "QBase/CallCountdown.h"

namespace {

std::atomic<FaultyPool::Operation> gOperation{FaultyPool::Operation::kNone};

// Counts every match, so ask once per call.
bool Fails(FaultyPool::Operation op) {
  if (gOperation.load() != op) return false;
  QBase::CountInjectedFault();
  return true;
}

KovSubThreadPool* MakeFaultyPool(std::u16string name, KovThreadMgr& mgr, int id, int threadCount, int minThreads,
                                 int maxThreads, KovTask* task, bool ownsTasks, bool startNow) {
  return new FaultyPool(std::move(name), mgr, id, threadCount, minThreads, maxThreads, task, ownsTasks, startNow);
}

}  // namespace

void FaultyPool::Arm(Operation op) {
  gOperation = op;
  SetKovSubThreadPoolFactory(&MakeFaultyPool);
}

void FaultyPool::Disarm() {
  SetKovSubThreadPoolFactory(nullptr);
  // Needed for pools that outlive the factory: they behave as KovSubThreadPool from here on.
  gOperation = Operation::kNone;
}

bool FaultyPool::Start() { return Fails(Operation::kStart) ? false : KovSubThreadPool::Start(); }

bool FaultyPool::ReleaseAll() {
  // Runs before the fault is checked, so threads are released even when the answer is false.
  const bool released = KovSubThreadPool::ReleaseAll();
  return Fails(Operation::kReleaseAll) ? false : released;
}

bool FaultyPool::WaitForThreadsCompletion(uint32_t ms) {
  const bool done = KovSubThreadPool::WaitForThreadsCompletion(ms);
  return Fails(Operation::kWaitForThreadsCompletion) ? false : done;
}
