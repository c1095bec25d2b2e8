#pragma once
// kov-demo's command line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace KovDemo {

struct DemoOptions {
  std::string configPath;     // empty: the embedded default definition
  double durationSeconds = 12.0;
  int64_t jobCount = -1;      // > 0: stop entering jobs after this many
  uint32_t seed = 20261218;
  std::string csvPath;        // empty: no CSV
  std::string logPath = "kov-demo.log";
  std::vector<std::string> consoleRouters;  // "Component/Level" pairs shown on the console
  int metricsPort = 0;        // > 0: serve the metrics on 127.0.0.1:metricsPort/metrics during the load
  bool quiet = false;         // no progress line
  bool printDefault = false;  // print the embedded definition and exit
};

// Parses the command line. Returns the exit code to end with (0 for --help)
// when the program must stop, nothing when it should run.
std::optional<int> ParseOptions(int argc, char** argv, DemoOptions& options);

}  // namespace KovDemo
