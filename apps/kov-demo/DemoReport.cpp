/*
 * Formats the results of a finished run twice: as text for a reader and as CSV for further
 * analysis. Both writers draw on the same ReportInput, which combines the host's own statistics
 * with a snapshot of the system's metrics and the balancing passes that moved threads. The text
 * condenses this data, listing only the latest passes and summing counters over units, while the
 * CSV writes a row for each kept thread sample and each unit move. Nothing here changes the input,
 * but its stats pointer must be set before either writer is called.
 */
#include "DemoReport.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "QBase/WideText.h"

namespace KovDemo {

namespace {
// Text beyond 31 characters is cut off by snprintf, so the buffer cannot overrun.
std::string Fixed(double v, int decimals = 2) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The names appear as values in the CSV's move column, so renaming one changes the file format.
// With no default label, compilers that warn about switches can point out an unhandled enumerator.
const char* MoveName(KovBalanceUnitReading::Move m) {
  switch (m) {
    case KovBalanceUnitReading::Move::Released:
      return "released";
    case KovBalanceUnitReading::Move::Added:
      return "added";
    case KovBalanceUnitReading::Move::None:
      break;
  }
  return "none";
}

const char* ReasonName(KovBalanceUnitReading::Reason r) {
  switch (r) {
    case KovBalanceUnitReading::Reason::BelowBand:
      return "below_band";
    case KovBalanceUnitReading::Reason::TwoPerThread:
      return "two_per_thread";
    case KovBalanceUnitReading::Reason::AboveBand:
      return "above_band";
    case KovBalanceUnitReading::Reason::Unreadable:
      return "unreadable";
    case KovBalanceUnitReading::Reason::None:
      break;
  }
  return "none";
}

// Both times are wall-clock milliseconds, subtracted as integers before the conversion: a pass
// 3500 ms after the start gives 3.5. A pass from before the start would give a negative value.
double SecondsIntoRun(const ReportInput& in, const KovBalancePass& pass) {
  return static_cast<double>(pass.timeUnixMs - in.runStartUnixMs) / 1000.0;
}

// The totals come from the snapshot and count passes that moved nothing, whereas the list holds
// only passes with moves. A nonzero pass count can therefore stand above "no pass moved a thread".
void PrintBalancing(const ReportInput& in, std::ostream& out) {
  const KovBalanceMetrics& b = in.metrics.balancing;
  out << "\nbalancing: " << b.passes << " passes, " << b.threadsAdded << " threads added, " << b.threadsReleased
      << " released, " << b.movesFailed << " moves failed\n";
  if (in.balancePasses.empty()) {
    out << "  no pass moved a thread\n";
    return;
  }
  const size_t count = in.balancePasses.size();
  // Compares before subtracting because size_t would wrap below zero. With 11 passes the loop
  // starts at index 3 and lists 8; with 5 it starts at 0 and lists them all.
  const size_t first = count > kReportedBalancePasses ? count - kReportedBalancePasses : 0;
  out << "  the last " << in.balancePasses.size() - first << " passes that moved threads, and why:\n";
  for (size_t i = first; i < in.balancePasses.size(); ++i) {
    const KovBalancePass& pass = in.balancePasses[i];
    out << "  pass " << pass.sequence << " at " << Fixed(SecondsIntoRun(in, pass), 1) << " s ("
        << (pass.commandPU ? "command PU" : "job PUs, average ratio " + Fixed(pass.average) + ", tolerance " +
                                                Fixed(pass.tolerancePercent, 0) + " %")
        << "):\n";
    for (const KovBalanceUnitReading& unit : pass.units)
      if (unit.move != KovBalanceUnitReading::Move::None)
        out << "    " << KovMetricsSnapshot::DescribeMove(pass, unit) << "\n";
  }
}

void PrintMetricsSummary(const ReportInput& in, std::ostream& out) {
  const MetricsSummary m = Summarise(in.metrics);
  out << "\nsystem metrics at the end: " << m.stepsDone << " steps done, " << m.jobsRefused << " jobs refused, "
      << m.timeOutsFired << " time-outs fired (" << m.timeOutsRetried << " retried), " << m.jobsParked
      << " jobs parked by the governors\n";
  out << "  commands " << m.commandsEntered << " entered, " << m.commandsExecuted << " executed, " << m.commandsKilled
      << " killed, " << m.commandsThrew << " threw, " << m.commandsFailed << " failed\n";
  if (in.metricsScrapes > 0) out << "  metrics endpoint: " << in.metricsScrapes << " scrapes answered\n";
}
}  // namespace

// Steps and commands are counted per PU and need adding up; the job manager and executor figures
// are single totals, copied as they are. A snapshot without PUs leaves the sums at 0.
MetricsSummary Summarise(const KovMetricsSnapshot& snapshot) {
  MetricsSummary m;
  for (const KovJobPUMetrics& pu : snapshot.jobPUs) m.stepsDone += pu.stepsDone;
  for (const KovCommandPUMetrics& pu : snapshot.commandPUs) {
    m.commandsEntered += pu.entered;
    m.commandsExecuted += pu.executed;
    m.commandsKilled += pu.killed;
    m.commandsFailed += pu.failed;
    m.commandsThrew += pu.threw;
  }
  m.jobsRefused = snapshot.jobManager.refusedAtLimit;
  m.timeOutsFired = snapshot.jobManager.timeOutsFired;
  m.timeOutsRetried = snapshot.jobManager.timeOutsRetried;
  m.jobsParked = snapshot.jobExec.parkedTotal;
  return m;
}

void PrintReport(const ReportInput& in, std::ostream& out) {
  const DemoStats& s = *in.stats;
  out << "\n== kov-demo report ==\n";
  // The floor of 0.001 s avoids a division by zero when the load had no measurable length. It
  // affects the rates only; the duration is printed unchanged.
  out << "load ran " << Fixed(in.seconds, 1) << " s: " << s.jobsEntered.load() << " jobs entered, "
      << s.jobsDone.load() << " ended (" << Fixed(s.jobsDone.load() / std::max(in.seconds, 0.001), 0)
      << " jobs/s), " << s.stepsRun.load() << " steps (" << Fixed(s.stepsRun.load() / std::max(in.seconds, 0.001), 0)
      << " steps/s)\n";
  out << "time-outs: " << s.jobsTimedOut.load() << " jobs closed by their time-out\n";
  out << "governors: " << s.jobsParked.load() << " jobs parked, " << s.jobsResumed.load() << " resumed\n";
  out << "browsing information read " << s.displayReads.load() << " times, job lists by user "
      << s.userListReads.load() << " times\n";

  // Built from the histogram's constant so that the stated accuracy follows any change to it; a
  // resolution of 0.05 would read "5.0 %".
  char resolution[16];
  std::snprintf(resolution, sizeof resolution, "%.1f %%", LatencyHistogram::kRelativeResolution * 100);
  out << "\nstep latency per job type (ms, entry or previous step to end of step; percentiles within "
      << resolution << "):\n";
  out << "  type        steps      p50      p90      p99      max\n";
  for (const auto& [type, p] : s.LatencyPercentiles()) {
    char line[128];
    std::snprintf(line, sizeof line, "  %-10s %6zu %8.2f %8.2f %8.2f %8.2f\n", type.c_str(), p.count, p.p50, p.p90,
                  p.p99, p.max);
    out << line;
  }

  // Spacing is averaged over all samples offered, not just those kept: 24 samples in 12 s show as
  // 0.5 s. With fewer than two samples there is no interval to show, so 0 is printed.
  const uint64_t offered = s.ThreadSamplesOffered();
  out << "\nthreads per unit over time (" << offered << " samples every ~"
      << (offered > 1 ? Fixed(in.seconds / static_cast<double>(offered), 1) : "0") << " s, one in "
      << s.ThreadSampleStride() << " kept for the CSV; first, min, max, last):\n";
  for (const auto& [n, t] : s.ThreadSummaries()) {
    char line[128];
    std::snprintf(line, sizeof line, "  %-22s %3d %3d %3d %3d\n", n.c_str(), t.first, t.min, t.max, t.last);
    out << line;
  }

  out << "\ncommands: " << in.commandsEntered << " entered, " << s.commandsDone.load() << " executed, "
      << in.commandsKilled << " killed while waiting\n";
  for (const auto& [result, count] : s.CommandResults()) out << "  " << result << ": " << count << "\n";

  // Without a snapshot these sections are left out, as its default zeros would look like measured
  // values.
  if (in.haveMetrics) {
    PrintBalancing(in, out);
    PrintMetricsSummary(in, out);
  }

  const LeakCounts& l = in.leaks;
  out << "\nleaks after shut-down: " << l.jobs << " jobs, " << l.commands << " commands, " << l.jobTasks
      << " job tasks, " << l.contextRefs << " context references alive: "
      << (l.Total() == 0 ? "nothing leaked" : "LEAKED") << "\n";

  out << "\nlog file: " << in.logPath << "\n";
  // The verdict depends on this list alone, not on the leak total above, so the caller must enter
  // leaks here too for the result to read FAILED.
  if (in.problems.empty()) {
    out << "result: OK - every job ended as its plan said, nothing leaked\n";
  } else {
    out << "result: FAILED - " << in.problems.size() << " problem(s):\n";
    size_t shown = 0;
    for (const auto& p : in.problems) {
      // Counting before the test lets 20 problems through; with 23, the 21st turn prints "and 3
      // more" and stops.
      if (++shown > 20) {
        out << "  ... and " << in.problems.size() - 20 << " more\n";
        break;
      }
      out << "  - " << p << "\n";
    }
  }
}

// Puts several tables with different columns into one file, each opened by its own header and set
// apart by a blank line. The first column repeats the section name, so rows can still be filtered
// by it.
bool WriteCsv(const ReportInput& in, const std::string& path) {
  std::ofstream f(path);
  if (!f) return false;
  const DemoStats& s = *in.stats;
  f << "section,name,count,p50_ms,p90_ms,p99_ms,max_ms\n";
  for (const auto& [type, p] : s.LatencyPercentiles())
    f << "latency," << type << ',' << p.count << ',' << p.p50 << ',' << p.p90 << ',' << p.p99 << ',' << p.max << '\n';
  f << "\nsection,seconds,unit,threads\n";
  for (const auto& smp : s.ThreadSamples())
    for (const auto& [n, c] : smp.threads) f << "threads," << smp.seconds << ',' << n << ',' << c << '\n';
  f << "\nsection,result,count\n";
  for (const auto& [result, count] : s.CommandResults()) f << "commands," << result << ',' << count << '\n';
  f << "commands,killed," << in.commandsKilled << '\n';
  f << "\nsection,pass,seconds,unit,load,threads,ratio,move,reason\n";
  // Goes through every pass supplied, without the text report's limit of eight, and writes one row
  // per unit that gained or lost a thread.
  for (const KovBalancePass& pass : in.balancePasses)
    for (const KovBalanceUnitReading& unit : pass.units)
      if (unit.move != KovBalanceUnitReading::Move::None)
        f << "moves," << pass.sequence << ',' << SecondsIntoRun(in, pass) << ',' << QBase::ToUtf8(unit.name) << ','
          << unit.load << ',' << unit.threads << ',' << unit.ratio << ',' << MoveName(unit.move) << ','
          << ReasonName(unit.reason) << '\n';
  // A stream stays failed after an error, so this single test also reflects failures noticed
  // during the earlier writes.
  return static_cast<bool>(f);
}

}  // namespace KovDemo
