// PUManager: dynamic thread balancing between the PUs, and the two settings
// forwarded to the thread manager.

#include <climits>
#include <vector>

#include "KovPU.h"
#include "KovThreadMgr.h"
#include "KovThreadPool.h"
#include "QDataType/DateTime.h"
#include "command/KovCommandPU.h"
#include "frame/KovLog.h"
#include "pu/PUManager.h"

namespace {

int64_t NowSeconds() { return QDataType::DateTime::NowUTC().GetUnixMs() / 1000; }

// A setting as the balancing reads it: 0 when the lookup fails.
int BalanceSetting(int id) {
  int value = 0;
  (void)PUManager::GetServerDefSetting(id, &value);
  return value;
}

// Clears a pass flag when the pass ends, on every path.
class PassClaim {
 public:
  explicit PassClaim(std::atomic<bool>& flag) : mFlag(flag) {
    bool expected = false;
    mHeld = mFlag.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }
  ~PassClaim() {
    if (mHeld) mFlag.store(false, std::memory_order_release);
  }
  PassClaim(const PassClaim&) = delete;
  PassClaim& operator=(const PassClaim&) = delete;
  bool Held() const { return mHeld; }

 private:
  std::atomic<bool>& mFlag;
  bool mHeld = false;
};

constexpr double kMinAverage = 0.000001;

}  // namespace

double PUManager::LoadRatio(KovThreadPool* pool, HRESULT poolResult, int load, HRESULT loadResult) {
  if (FAILED(poolResult) || !pool || FAILED(loadResult)) return -1.0;
  const int threads = pool->Size();
  if (threads <= 0) return load > 0 ? static_cast<double>(INT_MAX) : 0.0;
  return static_cast<double>(load) / static_cast<double>(threads);
}

double PUManager::PURatiosNoLock(std::vector<double>& ratios) {
  ratios.clear();
  ratios.reserve(mPUs.size());
  double sum = 0.0;
  int counted = 0;
  for (KovPU* pu : mPUs) {
    KovThreadPool* pool = nullptr;
    const HRESULT poolResult = pu->GetThreadPool(&pool);
    int32_t load = 0;
    const HRESULT loadResult = SUCCEEDED(poolResult) ? pu->GetLoad(&load) : poolResult;
    const double ratio = LoadRatio(pool, poolResult, load, loadResult);
    ratios.push_back(ratio);
    if (ratio >= 0.0) {
      sum += ratio;
      ++counted;
    }
  }
  return counted > 0 ? sum / counted : 0.0;
}

void PUManager::LogMove(bool release, const std::u16string& name, HRESULT hr) {
  if (release) {
    if (FAILED(hr)) {
      KOV_LOG_MESSAGE(ErrorRouter,
                      _T("PUManager::DynamicPUThreadBalance(): ReleaseThreadFromLeastLoadedQ() for PU <%1> failed: HResult = %2."),
                      << name << KovFormat::WideHex << hr);
    } else {
      KOV_LOG_MESSAGE(ConfigTraceRouter, _T("PUManager::DynamicPUThreadBalance(): ReleaseThreadFromLeastLoadedQ() for PU <%1>"),
                      << name);
    }
    return;
  }
  if (FAILED(hr)) {
    KOV_LOG_MESSAGE(ErrorRouter,
                    _T("PUManager::DynamicPUThreadBalance(): AddThreadToMostLoadedQ() for PU <%1> failed: HResult = %2."),
                    << name << KovFormat::WideHex << hr);
  } else {
    KOV_LOG_MESSAGE(ConfigTraceRouter, _T("PUManager::DynamicPUThreadBalance(): AddThreadToMostLoadedQ() for PU <%1>"),
                    << name);
  }
}

HRESULT PUManager::DynamicPUThreadBalance(KovPU* chosen) {
  // The level is read before the registry lock is taken: with balancing off
  // a call, made for every job step, costs that one lookup and no lock.
  if (BalanceSetting(ZunServerSettings::kThreadBalanceLevel) == 0) return S_OK;
  QSynch::SmartReadLock lock(*mpLock);

  // Top-up: a chosen PU with one thread or none gets two more at once.
  if (chosen) {
    KovThreadPool* pool = nullptr;
    if (SUCCEEDED(chosen->GetThreadPool(&pool)) && pool && pool->Size() <= 1)
      (void)chosen->AddThreadToMostLoadedQ(2);
  }

  const int interval = BalanceSetting(ZunServerSettings::kThreadBalanceInterval);
  if (NowSeconds() - mLastPUBalanceTime.load(std::memory_order_acquire) < interval) return S_FALSE;
  // One pass at a time: a pass that finds another running has nothing to do.
  PassClaim claim(mPUBalanceRunning);
  if (!claim.Held()) return S_FALSE;
  // The pass that just ended may have moved the time after the check above.
  if (NowSeconds() - mLastPUBalanceTime.load(std::memory_order_acquire) < interval) return S_FALSE;

  std::vector<double> ratios;
  const double average = PURatiosNoLock(ratios);
  if (!(average >= kMinAverage)) return S_OK;
  const double t = BalanceSetting(ZunServerSettings::kThreadBalanceTolerance) / 100.0;

  // Both passes work from the ratios taken above; nothing is re-read after a
  // thread moves. A PU whose ratio could not be read (-1) is left alone.
  for (size_t i = 0; i < mPUs.size(); ++i) {
    const double r = ratios[i];
    if (r < 0.0 || static_cast<int64_t>(r) >= 1 || r > (1.0 - t) * average) continue;
    KovPU* pu = mPUs[i];
    LogMove(true, pu->GetName(), pu->ReleaseThreadFromLeastLoadedQ(1));
  }
  for (size_t i = 0; i < mPUs.size(); ++i) {
    const double r = ratios[i];
    if (r < 0.0 || !(static_cast<int64_t>(r) > 1 || r >= (1.0 + t) * average)) continue;
    KovPU* pu = mPUs[i];
    LogMove(false, pu->GetName(), pu->AddThreadToMostLoadedQ(1));
  }
  mLastPUBalanceTime.store(NowSeconds(), std::memory_order_release);
  return S_OK;
}

HRESULT PUManager::DynamicCmdPUThreadBalance(KovCommandPU* commandPU) {
  if (!commandPU) return E_POINTER;
  QSynch::SmartReadLock lock(*mpLock);
  // Command PUs are balanced from level 200 on.
  if (BalanceSetting(ZunServerSettings::kThreadBalanceLevel) < 200) return S_OK;

  KovThreadPool* pool = nullptr;
  const HRESULT poolResult = commandPU->GetThreadPool(&pool);
  const int threads = SUCCEEDED(poolResult) && pool ? pool->Size() : 0;
  if (SUCCEEDED(poolResult) && pool && threads <= 1) (void)commandPU->AddThread();
  int load = 0;
  const HRESULT loadResult = commandPU->GetLoad(&load);
  // The ratio from the load and the pool size read before the top-up.
  double own = -1.0;
  if (SUCCEEDED(loadResult)) {
    own = threads > 0 ? static_cast<double>(load) / threads : (load > 0 ? static_cast<double>(INT_MAX) : 0.0);
  }

  const int interval = BalanceSetting(ZunServerSettings::kThreadBalanceInterval);
  if (NowSeconds() - mLastCmdPUBalanceTime.load(std::memory_order_acquire) < interval) return S_FALSE;
  PassClaim claim(mCmdPUBalanceRunning);
  if (!claim.Held()) return S_FALSE;
  if (NowSeconds() - mLastCmdPUBalanceTime.load(std::memory_order_acquire) < interval) return S_FALSE;

  // The command PU is measured against the average of the job PUs.
  std::vector<double> ratios;
  const double average = PURatiosNoLock(ratios);
  if (!(average >= kMinAverage)) return S_OK;
  const double t = BalanceSetting(ZunServerSettings::kThreadBalanceTolerance) / 100.0;
  const std::u16string name = commandPU->GetName();
  // A load that could not be read (-1) leaves the command PU alone.
  if (own >= 0.0 && static_cast<int64_t>(own) < 1 && own <= (1.0 - t) * average)
    LogMove(true, name, commandPU->ReleaseThread());
  if (own >= 0.0 && (static_cast<int64_t>(own) > 1 || own >= (1.0 + t) * average))
    LogMove(false, name, commandPU->AddThread());
  mLastCmdPUBalanceTime.store(NowSeconds(), std::memory_order_release);
  return S_OK;
}

HRESULT PUManager::SetThreadBalanceMode(bool on) { return mThreadMgr.SetThreadBalanceMode(on); }

HRESULT PUManager::SetTotalThreadCount(long count) {
  // A count below 1 would wrap to a huge unsigned limit.
  if (count <= 0) return E_INVALIDARG;
  return mThreadMgr.SetMaxThreads(static_cast<uint32_t>(count));
}
