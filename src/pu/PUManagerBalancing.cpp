// PUManager: dynamic thread balancing between the PUs, and the two settings
// forwarded to the thread manager.

#include <climits>
#include <vector>

#include "QDataType/DateTime.h"
#include "QPU/KovPU.h"
#include "QThread/KovThreadMgr.h"
#include "QThread/KovThreadPool.h"
#include "command/KovCommandPU.h"
#include "frame/KovLog.h"
#include "metrics/KovBalanceLog.h"
#include "metrics/KovMetricsSnapshot.h"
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

// Notes on the pass record the move made for unit `index`. A unit that
// moves twice in one pass (a tolerance of 0 or below lets it give up a
// thread and gain one) gets a second entry, at the end, for the second move.
void NoteMove(KovBalancePass& record, size_t index, KovBalanceUnitReading::Move move,
              KovBalanceUnitReading::Reason reason, HRESULT result) {
  if (record.units[index].move != KovBalanceUnitReading::Move::None) {
    KovBalanceUnitReading again = record.units[index];
    record.units.push_back(std::move(again));
    index = record.units.size() - 1;
  }
  KovBalanceUnitReading& unit = record.units[index];
  unit.move = move;
  unit.reason = reason;
  unit.moveResult = result;
}

}  // namespace

double PUManager::LoadRatio(KovThreadPool* pool, HRESULT poolResult, int load, HRESULT loadResult) {
  if (FAILED(poolResult) || !pool || FAILED(loadResult)) return -1.0;
  const int threads = pool->Size();
  if (threads <= 0) return load > 0 ? static_cast<double>(INT_MAX) : 0.0;
  return static_cast<double>(load) / static_cast<double>(threads);
}

double PUManager::PURatiosNoLock(std::vector<double>& ratios, std::vector<KovBalanceUnitReading>* pReadings) {
  ratios.clear();
  ratios.reserve(mPUs.size());
  if (pReadings) pReadings->clear();
  double sum = 0.0;
  int counted = 0;
  for (KovPU* pu : mPUs) {
    KovThreadPool* pool = nullptr;
    const HRESULT poolResult = pu->GetThreadPool(&pool);
    int32_t load = 0;
    const HRESULT loadResult = SUCCEEDED(poolResult) ? pu->GetLoad(&load) : poolResult;
    const double ratio = LoadRatio(pool, poolResult, load, loadResult);
    ratios.push_back(ratio);
    if (pReadings) {
      KovBalanceUnitReading reading;
      reading.name = pu->GetName();
      const bool readable = ratio >= 0.0;
      reading.load = readable ? load : -1;
      reading.threads = readable ? pool->Size() : -1;
      reading.ratio = ratio;
      if (!readable) reading.reason = KovBalanceUnitReading::Reason::Unreadable;
      pReadings->push_back(std::move(reading));
    }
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
  KovBalancePass record;
  const double average = PURatiosNoLock(ratios, &record.units);
  if (!(average >= kMinAverage)) return S_OK;
  const int tolerance = BalanceSetting(ZunServerSettings::kThreadBalanceTolerance);
  const double t = tolerance / 100.0;
  mpBalanceLog->CountPass();
  record.average = average;
  record.tolerancePercent = tolerance;

  // Both passes work from the ratios taken above; nothing is re-read after a
  // thread moves. A PU whose ratio could not be read (-1) is left alone.
  for (size_t i = 0; i < mPUs.size(); ++i) {
    const double r = ratios[i];
    if (r < 0.0 || static_cast<int64_t>(r) >= 1 || r > (1.0 - t) * average) continue;
    KovPU* pu = mPUs[i];
    const HRESULT moved = pu->ReleaseThreadFromLeastLoadedQ(1);
    LogMove(true, pu->GetName(), moved);
    NoteMove(record, i, KovBalanceUnitReading::Move::Released, KovBalanceUnitReading::Reason::BelowBand, moved);
  }
  for (size_t i = 0; i < mPUs.size(); ++i) {
    const double r = ratios[i];
    if (r < 0.0 || !(static_cast<int64_t>(r) > 1 || r >= (1.0 + t) * average)) continue;
    KovPU* pu = mPUs[i];
    const HRESULT moved = pu->AddThreadToMostLoadedQ(1);
    LogMove(false, pu->GetName(), moved);
    NoteMove(record, i, KovBalanceUnitReading::Move::Added,
             static_cast<int64_t>(r) > 1 ? KovBalanceUnitReading::Reason::TwoPerThread
                                         : KovBalanceUnitReading::Reason::AboveBand,
             moved);
  }
  mpBalanceLog->Record(std::move(record));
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
  const int tolerance = BalanceSetting(ZunServerSettings::kThreadBalanceTolerance);
  const double t = tolerance / 100.0;
  const std::u16string name = commandPU->GetName();
  mpBalanceLog->CountPass();
  KovBalancePass record;
  record.commandPU = true;
  record.average = average;
  record.tolerancePercent = tolerance;
  KovBalanceUnitReading& unit = record.units.emplace_back();
  unit.name = name;
  unit.load = SUCCEEDED(loadResult) ? load : -1;
  unit.threads = threads;
  unit.ratio = own;
  if (own < 0.0) unit.reason = KovBalanceUnitReading::Reason::Unreadable;  // no reference kept past here
  // A load that could not be read (-1) leaves the command PU alone.
  if (own >= 0.0 && static_cast<int64_t>(own) < 1 && own <= (1.0 - t) * average) {
    const HRESULT moved = commandPU->ReleaseThread();
    LogMove(true, name, moved);
    NoteMove(record, 0, KovBalanceUnitReading::Move::Released, KovBalanceUnitReading::Reason::BelowBand, moved);
  }
  if (own >= 0.0 && (static_cast<int64_t>(own) > 1 || own >= (1.0 + t) * average)) {
    const HRESULT moved = commandPU->AddThread();
    LogMove(false, name, moved);
    NoteMove(record, 0, KovBalanceUnitReading::Move::Added,
             static_cast<int64_t>(own) > 1 ? KovBalanceUnitReading::Reason::TwoPerThread
                                           : KovBalanceUnitReading::Reason::AboveBand,
             moved);
  }
  mpBalanceLog->Record(std::move(record));
  mLastCmdPUBalanceTime.store(NowSeconds(), std::memory_order_release);
  return S_OK;
}

HRESULT PUManager::SetThreadBalanceMode(bool on) { return mThreadMgr.SetThreadBalanceMode(on); }

HRESULT PUManager::SetTotalThreadCount(long count) {
  // A count below 1 would wrap to a huge unsigned limit.
  if (count <= 0) return E_INVALIDARG;
  return mThreadMgr.SetMaxThreads(static_cast<uint32_t>(count));
}
