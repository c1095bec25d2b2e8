/*
 * Turns the command line into a DemoOptions and tells the caller whether to go on. Options bind
 * directly to the struct's fields, so whatever the user omits keeps its default. Library checks
 * run during parsing, and two further checks follow by hand; a failure in either yields an exit
 * code.
 */
#include "DemoOptions.h"

#include <CLI/CLI.hpp>
#include <iostream>

namespace KovDemo {

std::optional<int> ParseOptions(int argc, char** argv, DemoOptions& o) {
  CLI::App app{"kov-demo: runs a mixed load of jobs and commands through KovJobExec"};
  app.add_option("-c,--config", o.configPath, "server definition (JSON); the embedded default when omitted")
      ->check(CLI::ExistingFile);
  app.add_option("-d,--duration", o.durationSeconds, "seconds of load to run")->check(CLI::PositiveNumber);
  app.add_option("-n,--jobs", o.jobCount, "stop after entering this many jobs (> 0)");
  app.add_option("-s,--seed", o.seed, "seed of the load's random choices");
  app.add_option("--csv", o.csvPath, "write the figures as CSV to this file");
  app.add_option("-l,--log", o.logPath, "log file");
  app.add_option("--console-routers", o.consoleRouters,
                 "also show these routers on the console, e.g. \"Kernel/Error\"");
  app.add_option("--metrics-port", o.metricsPort,
                 "serve the metrics (Prometheus text) on 127.0.0.1:PORT/metrics while the load runs")
      ->check(CLI::Range(1, 65535));
  app.add_flag("-q,--quiet", o.quiet, "no live progress line");
  app.add_flag("--print-default", o.printDefault, "print the embedded server definition and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help arrives here as an exception too; exit prints the fitting text and returns 0 for help,
    // nonzero for errors.
    return app.exit(e);
  }
  // Tests the count only when given, since the default -1 means no limit; "--jobs 0" is refused.
  if (app.count("--jobs") && o.jobCount <= 0) {
    std::cerr << "kov-demo: --jobs must be a positive count (got " << o.jobCount << ")\n";
    return 2;
  }
  for (const auto& r : o.consoleRouters) {
    // Only the slash is checked: "Kernel" fails, "Kernel/Error" passes.
    if (r.find('/') == std::string::npos) {
      std::cerr << "kov-demo: --console-routers takes Component/Level pairs (got \"" << r << "\")\n";
      return 2;
    }
  }
  return std::nullopt;
}

}  // namespace KovDemo
