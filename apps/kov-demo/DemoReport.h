#pragma once
// The end-of-run report (text) and the figures as CSV.

#include <ostream>
#include <string>
#include <vector>

#include "DemoStats.h"

namespace KovDemo {

struct ReportInput {
  const DemoStats* stats = nullptr;
  double seconds = 0;
  std::string logPath;
  int64_t commandsEntered = 0;
  int64_t commandsKilled = 0;
  std::vector<std::string> problems;
};

void PrintReport(const ReportInput& in, std::ostream& out);
// Sections "latency", "threads" and "commands", one table each; false when
// the file cannot be written.
bool WriteCsv(const ReportInput& in, const std::string& path);

}  // namespace KovDemo
