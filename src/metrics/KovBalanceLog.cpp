/*
 * Counts the balancer's thread moves and keeps the latest passes that made one. Record works on
 * its own copy of the pass: it counts the moves, stamps the time, numbers and stores the pass
 * under the lock, and logs after releasing it. Readers get copies of the ring.
 */
#include "metrics/KovBalanceLog.h"

#include "QDataType/DateTime.h"
#include "frame/KovLog.h"

KovBalanceLog::KovBalanceLog() : mpLock(QSynch::CreateCriticalSection(QSynch::eLockCategoryLeaf)) {}

void KovBalanceLog::Record(KovBalancePass pass) {
  bool moved = false;
  for (const KovBalanceUnitReading& unit : pass.units) {
    if (unit.move == KovBalanceUnitReading::Move::None) continue;
    moved = true;
    // A failed move counts as failed and not as added or released, but the pass is still kept and
    // logged.
    if (FAILED(unit.moveResult)) {
      mFailed.Add();
    } else if (unit.move == KovBalanceUnitReading::Move::Added) {
      mAdded.Add();
    } else {
      mReleased.Add();
    }
  }
  if (!moved) return;
  pass.timeUnixMs = QDataType::DateTime::NowUTC().GetUnixMs();
  {
    QSynch::SmartCSLock lock(*mpLock);
    // Numbering and appending under one lock keeps the ring in sequence order; the time is taken
    // earlier, so concurrent passes may have times out of that order.
    pass.sequence = mNextSequence++;
    mRing.push_back(pass);
    if (mRing.size() > kCapacity) mRing.pop_front();
  }
  Log(pass);
}

void KovBalanceLog::Log(const KovBalancePass& pass) {
  // Leaves before building strings when the router is off.
  if (!KOV_LOG_ENABLED(BalanceDebugRouter)) return;
  const std::string head = std::string(pass.commandPU ? "command PU pass " : "PU pass ") +
                           std::to_string(pass.sequence) + ": average ratio " + std::to_string(pass.average) +
                           ", tolerance " + std::to_string(pass.tolerancePercent) + "%";
  KOV_LOG_MESSAGE(BalanceDebugRouter, "PUManager::DynamicPUThreadBalance: %1", << head);
  for (const KovBalanceUnitReading& unit : pass.units) {
    const std::string line = KovMetricsSnapshot::DescribeMove(pass, unit);
    KOV_LOG_MESSAGE(BalanceDebugRouter, "PUManager::DynamicPUThreadBalance: %1", << line);
  }
}

std::vector<KovBalancePass> KovBalanceLog::GetPasses() const {
  QSynch::SmartCSLock lock(*mpLock);
  return std::vector<KovBalancePass>(mRing.begin(), mRing.end());
}

void KovBalanceLog::GetMetrics(KovBalanceMetrics* pMetrics) const {
  pMetrics->passes = mPasses.Read();
  pMetrics->threadsAdded = mAdded.Read();
  pMetrics->threadsReleased = mReleased.Read();
  pMetrics->movesFailed = mFailed.Read();
}
