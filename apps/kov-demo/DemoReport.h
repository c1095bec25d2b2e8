#pragma once
// The end-of-run report (text) and the figures as CSV. The report's line
// "leaks after shut-down: ..." gives the live counts and ends with
// "nothing leaked" when all are 0, "LEAKED" otherwise.

#include <ostream>
#include <string>
#include <vector>

#include "DemoStats.h"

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
};

void PrintReport(const ReportInput& in, std::ostream& out);
// Sections "latency", "threads" and "commands", one table each; false when
// the file cannot be written.
bool WriteCsv(const ReportInput& in, const std::string& path);

}  // namespace KovDemo
