/*
 * Renders a metrics snapshot as Prometheus text and a balancing decision as a readable line.
 * WritePrometheusText passes one writer through a function per group of figures; each begins a
 * metric family before adding its samples, and the caller's string is set at the end. DescribeMove
 * supplies the lines that KovBalanceLog logs. The counting switch at the end is shared by the
 * whole process, not held by a snapshot.
 */
#include "metrics/KovMetricsSnapshot.h"

#include <cstdio>
#include <exception>
#include <limits>

#include "QBase/WideText.h"
#include "QPU/KovPUStepStats.h"
#include "QPerfMon/PrometheusTextWriter.h"
#include "metrics/KovMetricCounter.h"

namespace {

using QPerfMon::PrometheusTextWriter;
using Type = PrometheusTextWriter::Type;
using Labels = PrometheusTextWriter::Labels;

Labels UnitLabel(const std::u16string& name) { return {{"unit", QBase::ToUtf8(name)}}; }

// For example, 2500000 microseconds become 2.5, as Prometheus names and units are in seconds.
double Seconds(uint64_t micros) { return static_cast<double>(micros) / 1e6; }

// One family with one sample per unit.
template <class Units, class Value>
void PerUnit(PrometheusTextWriter& w, const char* name, const char* help, Type type, const Units& units,
             Value value) {
  // The family is begun once, before the loop, and the unit label tells its samples apart. With no
  // units it gets no sample. Values pass through double, so counts above 2^53 may be rounded.
  w.BeginFamily(name, help, type);
  for (const auto& unit : units) w.Sample(UnitLabel(unit.name), static_cast<double>(value(unit)));
}

void Single(PrometheusTextWriter& w, const char* name, const char* help, Type type, double value) {
  w.BeginFamily(name, help, type);
  w.Sample({}, value);
}

void WriteJobPUs(PrometheusTextWriter& w, const std::vector<KovJobPUMetrics>& pus) {
  using M = KovJobPUMetrics;
  PerUnit(w, "kov_pu_threads", "Worker threads of the job PU now.", Type::Gauge, pus, [](const M& m) { return m.threads; });
  PerUnit(w, "kov_pu_threads_min", "The job PU's queues' minimum thread counts, summed.", Type::Gauge, pus,
          [](const M& m) { return m.minThreads; });
  PerUnit(w, "kov_pu_threads_max", "The job PU's queues' maximum thread counts, summed.", Type::Gauge, pus,
          [](const M& m) { return m.maxThreads; });
  PerUnit(w, "kov_pu_jobs_queued", "Jobs waiting in the job PU's queues.", Type::Gauge, pus,
          [](const M& m) { return m.queuedJobs; });
  PerUnit(w, "kov_pu_jobs_running", "Jobs the job PU's workers are running.", Type::Gauge, pus,
          [](const M& m) { return m.runningJobs; });
  PerUnit(w, "kov_pu_steps_total", "Job steps the PU has run.", Type::Counter, pus,
          [](const M& m) { return m.stepsDone; });
  w.BeginFamily("kov_pu_step_duration_seconds", "Time of one job step in the PU.", Type::Histogram);
  for (const M& m : pus) {
    std::vector<std::pair<double, uint64_t>> buckets;
    // The snapshot holds a separate count per bucket, while a Prometheus histogram wants running
    // totals: counts 3, 2, 1 are written as 3, 5, 6.
    uint64_t cumulative = 0;
    for (int i = 0; i < M::kStepBuckets; ++i) {
      cumulative += m.stepBuckets[i];
      // Bucket i ends at 2^i microseconds, so bucket 0 ends at 0.000001 s and bucket 10 at
      // 0.001024 s if it is not the last. The last bucket has no upper bound and takes infinity.
      const double upper = i + 1 < M::kStepBuckets ? static_cast<double>(uint64_t{1} << i) / 1e6
                                                   : std::numeric_limits<double>::infinity();
      buckets.emplace_back(upper, cumulative);
    }
    // After the loop the running total covers all buckets, so passing it as the count keeps the
    // count equal to the infinity bucket.
    w.Histogram(UnitLabel(m.name), buckets, Seconds(m.stepMicrosTotal), cumulative);
  }
}

void WriteCommandPUs(PrometheusTextWriter& w, const std::vector<KovCommandPUMetrics>& pus) {
  using M = KovCommandPUMetrics;
  PerUnit(w, "kov_command_pu_threads", "Worker threads of the command PU now.", Type::Gauge, pus,
          [](const M& m) { return m.threads; });
  PerUnit(w, "kov_command_pu_commands_waiting", "Commands waiting in the command PU's queue.", Type::Gauge, pus,
          [](const M& m) { return m.waitingCommands; });
  PerUnit(w, "kov_command_pu_commands_running", "Commands the command PU's workers are running.", Type::Gauge, pus,
          [](const M& m) { return m.runningCommands; });
  PerUnit(w, "kov_command_pu_commands_entered_total", "Commands entered into the command PU.", Type::Counter, pus,
          [](const M& m) { return m.entered; });
  PerUnit(w, "kov_command_pu_commands_executed_total", "Commands the command PU's workers have run.", Type::Counter,
          pus, [](const M& m) { return m.executed; });
  PerUnit(w, "kov_command_pu_commands_killed_total", "Waiting commands withdrawn by Kill.", Type::Counter, pus,
          [](const M& m) { return m.killed; });
  PerUnit(w, "kov_command_pu_commands_failed_total", "Commands that ran and returned a failure.", Type::Counter, pus,
          [](const M& m) { return m.failed; });
  PerUnit(w, "kov_command_pu_commands_threw_total", "Commands that ran and threw.", Type::Counter, pus,
          [](const M& m) { return m.threw; });
}

void WriteJobManager(PrometheusTextWriter& w, const KovJobManagerMetrics& m) {
  // Without a job manager its families are left out, so a reader does not mistake absence for zero
  // jobs.
  if (!m.present) return;
  Single(w, "kov_jobs_live", "Jobs registered in the job manager now.", Type::Gauge, m.liveJobs);
  // The -1 for no limit is written as it stands, so a query comparing live jobs with the limit
  // must allow for it.
  Single(w, "kov_jobs_limit", "The per-server job limit (-1: none).", Type::Gauge, m.jobLimit);
  Single(w, "kov_jobs_refused_total", "Jobs refused at the per-server job limit.", Type::Counter,
         static_cast<double>(m.refusedAtLimit));
  Single(w, "kov_job_timeouts_total", "Job time-outs fired on a registered job.", Type::Counter,
         static_cast<double>(m.timeOutsFired));
  Single(w, "kov_job_timeouts_retried_total", "Time-outs whose job was stuck in a task and is tried again later.",
         Type::Counter, static_cast<double>(m.timeOutsRetried));
  Single(w, "kov_display_collections_total", "Collections of job browsing information.", Type::Counter,
         static_cast<double>(m.displayCollections));
  Single(w, "kov_display_collection_seconds_total", "Time spent collecting job browsing information.",
         Type::Counter, Seconds(m.displayCollectionMicrosTotal));
}

void WriteJobExec(PrometheusTextWriter& w, const KovJobExecMetrics& m) {
  // As with the job manager, a missing executor gives no families instead of zeros.
  if (!m.present) return;
  Single(w, "kov_jobs_parked", "Jobs parked now because the governors held them.", Type::Gauge,
         static_cast<double>(m.parkedNow));
  Single(w, "kov_jobs_parked_total", "Jobs parked because the governors held them.", Type::Counter,
         static_cast<double>(m.parkedTotal));
}

void WriteBalancing(PrometheusTextWriter& w, const KovBalanceMetrics& m) {
  Single(w, "kov_balance_passes_total", "Balancing passes that compared the units' load ratios.", Type::Counter,
         static_cast<double>(m.passes));
  // One family carries both directions, so they can be summed or split by label. Failed moves are
  // in neither sample, since Record counts them apart, and get a family of their own.
  w.BeginFamily("kov_balance_thread_moves_total", "Threads moved by balancing, by direction.", Type::Counter);
  w.Sample({{"direction", "added"}}, static_cast<double>(m.threadsAdded));
  w.Sample({{"direction", "released"}}, static_cast<double>(m.threadsReleased));
  Single(w, "kov_balance_thread_moves_failed_total", "Thread moves of balancing that failed.", Type::Counter,
         static_cast<double>(m.movesFailed));
}

std::string Fixed(double value) {
  char buffer[64];
  // snprintf cuts text that does not fit and still terminates it, so a huge ratio is shortened and
  // does not overrun the buffer.
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

}  // namespace

HRESULT KovMetricsSnapshot::WritePrometheusText(std::string* pText) const {
  if (pText == nullptr) return E_POINTER;
  try {
    // The text is built in a local writer, so an exception from one of the functions below leaves
    // *pText as it was.
    PrometheusTextWriter writer;
    WriteJobPUs(writer, jobPUs);
    WriteCommandPUs(writer, commandPUs);
    WriteJobManager(writer, jobManager);
    WriteJobExec(writer, jobExec);
    WriteBalancing(writer, balancing);
    *pText = writer.Text();
    return S_OK;
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so its handler must come first or running out of
    // memory would be reported as E_FAIL.
    return E_OUTOFMEMORY;
  } catch (const std::exception&) {
    return E_FAIL;
  }
}

std::string KovMetricsSnapshot::DescribeMove(const KovBalancePass& pass, const KovBalanceUnitReading& unit) {
  using Reading = KovBalanceUnitReading;
  // Turns the percentage into a fraction for the band limits: with average 2.00 and tolerance 20,
  // t is 0.2, the lower limit 1.60 and the upper 2.40.
  const double t = pass.tolerancePercent / 100.0;
  std::string text = QBase::ToUtf8(unit.name) + ": load " + std::to_string(unit.load) + ", threads " +
                     std::to_string(unit.threads) + ", ratio " + Fixed(unit.ratio);
  // States the move that was attempted; whether it succeeded is added at the end from moveResult.
  switch (unit.move) {
    case Reading::Move::None:
      text += ", no move";
      break;
    case Reading::Move::Released:
      text += ", released one thread";
      break;
    case Reading::Move::Added:
      text += ", added one thread";
      break;
  }
  switch (unit.reason) {
    case Reading::Reason::None:
      break;
    case Reading::Reason::BelowBand:
      // The limit is worked out from the pass's own average and tolerance, for display; nothing is
      // compared here. The unit's ratio stands earlier in the line, so a reader can check one
      // against the other.
      text += " (fewer jobs than threads and ratio <= " + Fixed((1.0 - t) * pass.average) + " = average " +
              Fixed(pass.average) + " less " + Fixed(pass.tolerancePercent) + "%)";
      break;
    case Reading::Reason::TwoPerThread:
      text += " (at least two jobs per thread)";
      break;
    case Reading::Reason::AboveBand:
      text += " (ratio >= " + Fixed((1.0 + t) * pass.average) + " = average " + Fixed(pass.average) + " plus " +
              Fixed(pass.tolerancePercent) + "%)";
      break;
    case Reading::Reason::Unreadable:
      text += " (pool or load unreadable)";
      break;
  }
  // The result matters only when a move was attempted. A failed release reads "released one
  // thread", then its reason if it has one, then for E_FAIL " failed: 0x80004005".
  if (unit.move != Reading::Move::None && FAILED(unit.moveResult)) {
    char code[16];
    // The cast prints the HRESULT's bits as eight hex digits; with the prefix and terminator that
    // takes 11 of the 16 bytes.
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(unit.moveResult));
    text += std::string(" failed: ") + code;
  }
  return text;
}

void KovMetricsSnapshot::SetCounting(bool on) {
  // Counts keep their values while counting is off and go on from there afterwards; events in
  // between are lost. KovMetricGauge ignores the switch, so a raise and its later lowering still
  // cancel out.
  QKovJobExec::detail::gMetricsCounting.store(on, std::memory_order_relaxed);
  // A separate switch for the step statistics, set after the first, so other threads may briefly
  // see one changed and not the other.
  KovPUStepStats::SetRecording(on);
}

// Reports the counters' switch alone; it does not ask KovPUStepStats, so the two agree only while
// both are set through SetCounting.
bool KovMetricsSnapshot::IsCounting() { return QKovJobExec::detail::gMetricsCounting.load(std::memory_order_relaxed); }
