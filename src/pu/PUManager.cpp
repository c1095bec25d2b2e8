// PUManager: construction, destruction and teardown. The registry, the
// construction of units, their lifecycle, the schemes, the warehouse queues,
// the settings and the balancing live in the other PUManager*.cpp files.

#include "pu/PUManager.h"
#include "metrics/KovBalanceLog.h"

#include "QDataType/DateTime.h"
#include "QPU/KovPU.h"

namespace {

int64_t NowSeconds() { return QDataType::DateTime::NowUTC().GetUnixMs() / 1000; }

}  // namespace

PUManager::PUManager(KovThreadMgr& threadMgr)
    : mpLock(QSynch::CreateReadMostlyRWLock(QSynch::LockCategory(9))),
      mpSchemeLock(QSynch::CreateRWLock(QSynch::LockCategory(305))),
      mThreadMgr(threadMgr),
      mLastPUBalanceTime(NowSeconds()),
      mLastCmdPUBalanceTime(NowSeconds()),
      mpBalanceLog(std::make_unique<KovBalanceLog>()) {}

PUManager::~PUManager() {
  (void)Destroy();
  SetCZunServerDef(nullptr);
}

HRESULT PUManager::Destroy() {
  for (KovPU* pu : mPUs) delete pu;
  mPUs.clear();
  DestroyCommandPUs();
  for (auto& task : mJobTasks) task.reset();
  mTaskPUs.clear();
  mpPUTask.reset();
  for (KovJobScheme*& scheme : mSchemes) {
    delete scheme;
    scheme = nullptr;
  }
  mpCheckGovernersTask.reset();
  return S_OK;
}
