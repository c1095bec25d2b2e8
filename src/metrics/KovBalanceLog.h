#pragma once
// KovBalanceLog: why the balancer moved threads. Each balancing pass that
// moves at least one thread hands its record (every unit's load, threads and
// ratio as the pass read them, and the move made with its reason) to Record,
// which keeps the last kCapacity passes in a ring the host can read and
// writes the explanation to Kernel / Balance Debug, one line per unit. The
// counts of passes and moves feed the metrics snapshot.
//
// Thread safety: every operation from any thread. mpLock (critical section,
// leaf) guards the ring and the sequence; the counts are relaxed atomics.
// Nothing is called while mpLock is held.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "QSynch/CriticalSection.h"
#include "QSynch/ThreadAnnotations.h"
#include "metrics/KovMetricCounter.h"
#include "metrics/KovMetricsSnapshot.h"

class KovBalanceLog {
 public:
  static constexpr size_t kCapacity = 64;

  KovBalanceLog();
  KovBalanceLog(const KovBalanceLog&) = delete;
  KovBalanceLog& operator=(const KovBalanceLog&) = delete;

  // A pass compared the units' ratios (whether or not it moved a thread).
  void CountPass() { mPasses.Add(); }
  // Counts the moves of `pass`, and, when it made one, gives it the next
  // sequence number, keeps it (dropping the oldest beyond kCapacity) and logs
  // it on the debug router.
  void Record(KovBalancePass pass);
  // The kept passes, oldest first.
  std::vector<KovBalancePass> GetPasses() const;
  void GetMetrics(KovBalanceMetrics* pMetrics) const;

 private:
  static void Log(const KovBalancePass& pass);

  std::unique_ptr<QSynch::CriticalSection> mpLock;
  std::deque<KovBalancePass> mRing KOV_GUARDED_BY(*mpLock);
  uint64_t mNextSequence KOV_GUARDED_BY(*mpLock) = 1;
  KovMetricCounter mPasses;
  KovMetricCounter mAdded;
  KovMetricCounter mReleased;
  KovMetricCounter mFailed;
};
