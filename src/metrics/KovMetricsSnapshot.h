#pragma once
// KovMetricsSnapshot: the figures an operator watches, copied out of the live
// system at one moment: per job PU its threads, work and step times, per
// command PU its threads and command counts, the job manager's jobs, limit,
// refusals and time-outs, browsing-information collections, parked jobs and
// the balancing passes with the moves they made.
//
// The system keeps the event counts in relaxed atomic counters on the paths
// that cause the events; taking a snapshot reads them (and the PUs' current
// loads and thread counts) without holding up routing or commands. Event
// counts ("_total" in the exported text) only move forwards; the figures of
// one snapshot are each read at some moment during the call, not all at one
// instant.
//
// Thread safety: a snapshot is a plain value; fill it with
// PUManager::GetMetrics from any thread at any time while work flows. Reading
// and writing one snapshot object from several threads needs the caller's
// own locking.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "QCom/Com.h"
#include "frame/KovExport.h"

struct KovJobPUMetrics {
  // Step-time buckets: bucket i counts steps of at most 2^i microseconds
  // (bucket 0: at most 1 us); the last bucket counts the longer ones.
  static constexpr int kStepBuckets = 24;

  std::u16string name;
  int id = 0;
  int threads = 0;     // workers now
  int minThreads = 0;  // the queues' minimums summed
  int maxThreads = 0;  // the queues' maximums summed
  int queuedJobs = 0;
  int runningJobs = 0;
  uint64_t stepsDone = 0;
  uint64_t stepMicrosTotal = 0;
  std::array<uint64_t, kStepBuckets> stepBuckets{};  // per bucket, not cumulative
};

struct KovCommandPUMetrics {
  std::u16string name;
  int id = 0;
  int threads = 0;
  int waitingCommands = 0;
  int runningCommands = 0;
  uint64_t entered = 0;   // accepted by Enter
  uint64_t executed = 0;  // run by a worker, whatever the outcome
  uint64_t killed = 0;    // withdrawn by Kill while waiting
  uint64_t failed = 0;    // ran and returned a failure code
  uint64_t threw = 0;     // ran and threw
};

struct KovJobManagerMetrics {
  bool present = false;      // false: no job manager was registered
  uint32_t liveJobs = 0;
  int32_t jobLimit = -1;     // -1: no limit
  uint64_t refusedAtLimit = 0;
  uint64_t timeOutsFired = 0;    // time-out tasks that found their job
  uint64_t timeOutsRetried = 0;  // of those, closes put off for a minute
  uint64_t displayCollections = 0;
  uint64_t displayCollectionMicrosTotal = 0;
};

struct KovJobExecMetrics {
  bool present = false;  // false: no job executor was registered
  uint64_t parkedNow = 0;
  uint64_t parkedTotal = 0;  // jobs parked because the governors held them
};

struct KovBalanceMetrics {
  uint64_t passes = 0;         // passes that compared the units' ratios
  uint64_t threadsAdded = 0;
  uint64_t threadsReleased = 0;
  uint64_t movesFailed = 0;
};

// One unit as a balancing pass read it, and what the pass did with it.
struct KovBalanceUnitReading {
  enum class Move { None, Released, Added };
  // Why the unit moved.
  enum class Reason {
    None,
    BelowBand,        // fewer jobs than threads and ratio <= (1 - t) x average
    TwoPerThread,     // at least two jobs per thread
    AboveBand,        // ratio >= (1 + t) x average
    Unreadable,       // pool or load could not be read: left alone
  };
  std::u16string name;
  int load = -1;       // -1: not read
  int threads = -1;    // -1: not read
  double ratio = -1.0;
  Move move = Move::None;
  Reason reason = Reason::None;
  HRESULT moveResult = S_OK;  // of the thread move, when one was made
};

// A balancing pass that moved at least one thread.
struct KovBalancePass {
  uint64_t sequence = 0;  // 1 for the first recorded pass, counting up
  int64_t timeUnixMs = 0;
  bool commandPU = false;  // a pass for one command PU (units[0])
  double average = 0.0;    // the job PUs' average ratio
  double tolerancePercent = 0.0;
  std::vector<KovBalanceUnitReading> units;  // job PUs in creation order, or the command PU
};

class KOV_API KovMetricsSnapshot {
 public:
  std::vector<KovJobPUMetrics> jobPUs;
  std::vector<KovCommandPUMetrics> commandPUs;
  KovJobManagerMetrics jobManager;
  KovJobExecMetrics jobExec;
  KovBalanceMetrics balancing;

  // The whole snapshot in the Prometheus text exposition format (version
  // 0.0.4): metric names prefixed kov_, units in the names, HELP and TYPE
  // lines, the unit's name as label `unit`. Replaces `*pText`.
  [[nodiscard]] HRESULT WritePrometheusText(std::string* pText) const;

  // A one-line explanation of a unit's move, for reports and the debug log.
  static std::string DescribeMove(const KovBalancePass& pass, const KovBalanceUnitReading& unit);

  // Counting on or off, process-wide, for measuring what counting costs.
  // On by default; a snapshot taken while it is off shows the counts as
  // they stood.
  static void SetCounting(bool on);
  static bool IsCounting();
};
