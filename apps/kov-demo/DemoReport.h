#pragma once
// The end-of-run report (text) and the figures as CSV. The report's line
// "leaks after shut-down: ..." gives the live counts and ends with
// "nothing leaked" when all are 0, "LEAKED" otherwise.

#include <ostream>
#include <string>
#include <vector>

#include "DemoStats.h"
#include "metrics/KovMetricsSnapshot.h"

namespace KovDemo {

// What is still alive after shut-down; every count above 0 is a leak.
struct LeakCounts {
  int64_t jobs = 0;         // jobs of the job library (KovJob::GetLiveCount)
  int64_t commands = 0;     // the host's commands
  int64_t jobTasks = 0;     // the host's job tasks, prototypes and copies
  int64_t contextRefs = 0;  // references to the host's process contexts beyond its own
  int64_t Total() const { return jobs + commands + jobTasks + contextRefs; }
};

struct ReportInput {
  const DemoStats* stats = nullptr;
  double seconds = 0;
  std::string logPath;
  int64_t commandsEntered = 0;
  int64_t commandsKilled = 0;
  LeakCounts leaks;
  std::vector<std::string> problems;
  // The system's own figures, read once the load had drained (before
  // shut-down), and the balancing passes that moved threads, oldest first.
  bool haveMetrics = false;
  KovMetricsSnapshot metrics;
  std::vector<KovBalancePass> balancePasses;
  int64_t runStartUnixMs = 0;  // to show the passes' times as seconds into the run
  uint64_t metricsScrapes = 0;  // requests answered by the metrics endpoint
};

// The system's final counts the report shows, summed over the units.
struct MetricsSummary {
  uint64_t stepsDone = 0;
  uint64_t jobsRefused = 0;
  uint64_t timeOutsFired = 0;
  uint64_t timeOutsRetried = 0;
  uint64_t jobsParked = 0;
  uint64_t commandsEntered = 0;
  uint64_t commandsExecuted = 0;
  uint64_t commandsKilled = 0;
  uint64_t commandsFailed = 0;
  uint64_t commandsThrew = 0;
};
MetricsSummary Summarise(const KovMetricsSnapshot& snapshot);

// How many of the latest balancing passes the report lists.
constexpr size_t kReportedBalancePasses = 8;

void PrintReport(const ReportInput& in, std::ostream& out);
// Sections "latency", "threads", "commands" and "moves", one table each; false when
// the file cannot be written.
bool WriteCsv(const ReportInput& in, const std::string& path);

}  // namespace KovDemo
